// Test helpers over a test machine: host paths of Windows paths, the manager's log as text,
// and the rrdtool program as an outside reader of the statistics files.
#ifndef TOLVA_MGR_INTERNAL_RRD_TEST_FILES_H_
#define TOLVA_MGR_INTERNAL_RRD_TEST_FILES_H_

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "mgr/internal/log/logger.h"
#include "sim/machine/paths.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::rrd::testing {

inline std::filesystem::path HostPath(sim::TestMachine& machine, const std::string& windows) {
  return sim::MapWindowsPath(windows, machine.machine().drive_c()).host;
}

inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The manager's log on the machine's C: drive while it lives.
class LogFile {
 public:
  explicit LogFile(sim::TestMachine& machine)
      : path_(HostPath(machine, "C:\\Program Files\\Quorvex Management Console\\logs\\test.log")) {
    log::New("C:\\Program Files\\Quorvex Management Console\\logs\\test.log", log::OptNoStderr);
    log::FileLogLvl.SetLevel(log::DebugLevel);
  }
  ~LogFile() {
    log::FileLogLvl.SetLevel(log::InfoLevel);
    log::Free();
  }
  std::string Text() const {
    log::Free();
    return ReadText(path_);
  }

 private:
  std::filesystem::path path_;
};

// What `rrdtool <args>` prints on standard output.
inline std::string Rrdtool(const std::string& args) {
  std::string out;
  FILE* p = popen(("rrdtool " + args + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
  pclose(p);
  return out;
}

}  // namespace tolvamgr::rrd::testing

#endif  // TOLVA_MGR_INTERNAL_RRD_TEST_FILES_H_
