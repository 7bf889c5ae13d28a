// The name of a kernel object as every process of the machine sees it, as on
// Windows where named objects live in one namespace of the machine. A process
// that holds the object holds a shared lock on the name's file in the machine
// folder ("objects/"); the name exists while some process holds it and goes
// away with the last holder, a process that dies included. The simulated
// machine has one session: "Global\" and "Local\" names are taken as written.

#ifndef TOLVA_SIM_WIN32_MACHINE_NAME_H_
#define TOLVA_SIM_WIN32_MACHINE_NAME_H_

#include <filesystem>
#include <memory>
#include <string>

namespace sim::win32 {

class MachineName {
 public:
  enum class Open { kCreateOrOpen, kExistingOnly };

  // Takes `name`. `created` tells whether no process held it before. Null
  // with errno set when the file cannot be used, and with ENOENT when
  // kExistingOnly finds no holder.
  static std::unique_ptr<MachineName> Take(const std::wstring& name, Open how, bool* created);
  ~MachineName();
  MachineName(const MachineName&) = delete;
  MachineName& operator=(const MachineName&) = delete;

  // A file of the object beside the name's (e.g. a mutex's owner lock).
  std::filesystem::path Companion(const char* suffix) const;

 private:
  MachineName(int fd, std::filesystem::path file) : fd_(fd), file_(std::move(file)) {}

  int fd_;
  std::filesystem::path file_;
};

}  // namespace sim::win32

#endif  // TOLVA_SIM_WIN32_MACHINE_NAME_H_
