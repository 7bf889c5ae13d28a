// The SSD's data: a sparse file the size of the namespace, or nothing at all
// (a null store, for measuring the controller alone: reads give zeros and
// writes vanish).

#ifndef TOLVA_SIM_NVME_SSD_BACKING_STORE_H_
#define TOLVA_SIM_NVME_SSD_BACKING_STORE_H_

#include <sys/uio.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace sim {

class BackingStore {
 public:
  // Opens `file` for reading and writing, extending it to `bytes` when it is
  // shorter; an empty path gives a null store. Throws std::system_error.
  BackingStore(const std::filesystem::path& file, uint64_t bytes);
  ~BackingStore();
  BackingStore(const BackingStore&) = delete;
  BackingStore& operator=(const BackingStore&) = delete;

  // Each returns false on an I/O error.
  bool Read(const std::vector<iovec>& segments, uint64_t offset);
  bool Write(const std::vector<iovec>& segments, uint64_t offset);
  // The range reads as zeros afterwards; its space is given back when the
  // file system can punch holes.
  bool Deallocate(uint64_t offset, uint64_t bytes);
  bool Flush();

 private:
  int fd_ = -1;
};

}  // namespace sim

#endif  // TOLVA_SIM_NVME_SSD_BACKING_STORE_H_
