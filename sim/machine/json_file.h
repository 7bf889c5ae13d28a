// A JSON document kept in one file of the machine folder and shared by every
// process of the machine. Readers see the newest committed version: the file is
// re-read whenever it changed on disk since the last read. Writers hold the
// machine's lock for the whole read-modify-write and replace the file
// atomically, so no process ever sees half a document or loses another's
// update.
//
// Each writer also counts its write in the first eight bytes of the lock
// file, which every process maps: a reader that finds the count unchanged
// since its last look knows that no document under that lock changed, without
// asking the file system (the engine reads the machine's faults on every
// device request, thousands of times at start). The count is odd while a
// write is being renamed into place, so a reader woken by the rename (a device
// watcher) reads under the lock rather than trust a count that does not show
// the write yet. A process that cannot map the
// lock file compares the file's stamp on every read instead. A folder that is
// deleted and made anew under a running process is not seen: the process
// keeps the count of the old lock file, as it keeps its other open files.

#ifndef TOLVA_SIM_MACHINE_JSON_FILE_H_
#define TOLVA_SIM_MACHINE_JSON_FILE_H_

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

namespace sim {

class JsonFile {
 public:
  JsonFile(std::filesystem::path file, std::filesystem::path lock_file);
  ~JsonFile();
  JsonFile(const JsonFile&) = delete;
  JsonFile& operator=(const JsonFile&) = delete;

  // The current document; an empty object when the file does not exist.
  std::shared_ptr<const nlohmann::json> Read();

  // Runs `change` on the newest document under the exclusive lock and writes
  // the result back (a temporary file renamed over the document).
  // Nothing is written when `change` throws or returns false.
  void Update(const std::function<bool(nlohmann::json&)>& change);

  const std::filesystem::path& path() const { return file_; }

  // The machine-wide count of writes (odd while one is under way), without a
  // lock: a caller that keeps something it read from the document reads it
  // again only when the count moved. Nullopt when the lock file is not mapped
  // (nothing has been read yet, or it cannot be): then only Read can tell.
  std::optional<uint64_t> WriteCount() const;

 private:
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t mtime_ns = -1;
    int64_t ctime_ns = -1;
    off_t size = -1;
    bool operator==(const Stamp&) const = default;
  };
  // The file's stamp now. Every read takes one (each device request reads
  // the machine's faults), so it is taken relative to the folder, held open,
  // which spares the walk of the whole path; by the path when the folder is
  // not there any more.
  Stamp StampNow() const;
  std::shared_ptr<const nlohmann::json> LoadLocked(const Stamp& stamp);
  void CountWrite();

  const std::filesystem::path file_;
  const std::filesystem::path lock_file_;
  const int folder_fd_;  // O_PATH, or -1
  // The lock file's first eight bytes, mapped; set once, under mu_, and read
  // without it by WriteCount.
  std::atomic<uint64_t*> writes_{nullptr};
  uint64_t writes_seen_ = 0;  // the count when doc_ was last known current
  std::mutex mu_;
  Stamp stamp_;
  std::shared_ptr<const nlohmann::json> doc_;
};

}  // namespace sim

#endif  // TOLVA_SIM_MACHINE_JSON_FILE_H_
