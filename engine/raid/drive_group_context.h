// What a drive group and its virtual drives need of the engine around them,
// handed over at construction: the kernel channel, the GPU IPC page, the
// event reporting, the consistency check running on the group, and the
// operating system's disk and process calls (so that tests run on the
// simulated machine and never start a real mapping program).

#ifndef TOLVA_ENGINE_RAID_DRIVE_GROUP_CONTEXT_H_
#define TOLVA_ENGINE_RAID_DRIVE_GROUP_CONTEXT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/platform/clock.h"
#include "engine/platform/kernel_requests.h"
#include "engine/raid/drive_environment.h"

namespace tolva {

// The operating-system calls of virtual drives.
class VirtualDriveOs {
 public:
  virtual ~VirtualDriveOs() = default;
  // The \\.\PHYSICALDRIVEn path of the disk that presents `nqn`: 0, "N/A"
  // when no disk matches; -2 (path untouched) when disks cannot be listed.
  virtual int get_physical_drive_path(const std::string& nqn, std::string* path) = 0;
  virtual int set_disk_readonly(const std::string& path, bool on) = 0;
  // Zeroes `length` bytes of the file or device at `offset`.
  virtual int write_file_at(const std::string& path, uint64_t offset, uint64_t length) = 0;
  // The process runner: runs `argv[0]` with the arguments as given (never
  // through a shell) and collects its standard output. 0 once the program
  // ran, with its exit code; -40 without an output pipe, 216 when it could
  // not be launched.
  virtual int run_program(const std::vector<std::string>& argv, std::string* output,
                          uint32_t* exit_code) = 0;
  // Whether this host has the stripe-cache mapping program at all.
  virtual bool has_mapping_program() = 0;
  // Removes a stripe-cache mapping; -130 where the platform cannot.
  virtual int remove_stripe_cache_os(const std::string& name) = 0;
};

// The consistency check as a drive group sees it.
class GroupCheckView {
 public:
  virtual ~GroupCheckView() = default;
  // True with the policy and position of the check's current sub-task when
  // a check runs on `dg_id`.
  virtual bool running_check(int32_t dg_id, uint8_t* policy, uint64_t* position) = 0;
  virtual void clear_cc_error(int32_t dg_id) = 0;
};

struct DriveGroupContext {
  KernelChannel kernel_channel;
  uint8_t* ipc_page = nullptr;  // not owned; 4096 bytes
  std::shared_ptr<DriveReporter> reporter;
  std::shared_ptr<VirtualDriveOs> os;
  std::shared_ptr<GroupCheckView> checks;  // may be null: no check runs
  Clock* clock = Clock::Default();
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_RAID_DRIVE_GROUP_CONTEXT_H_
