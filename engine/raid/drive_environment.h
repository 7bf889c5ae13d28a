// What a physical drive needs of the engine around it, handed to it at
// construction and held for its whole life: the kernel channel, the shared
// DMA memory, the GPU, the slot LEDs, the event and change reporting, the
// operating system's storage calls, the settings it reads and the clock.
//
// The drive classes sit below the service and the platform's storage layer is
// reached through `DriveOs`, so that the drives are tested on the simulated
// machine with faults (a drive that never registers, a log read that hangs)
// injected where the operating system would show them.

#ifndef TOLVA_ENGINE_RAID_DRIVE_ENVIRONMENT_H_
#define TOLVA_ENGINE_RAID_DRIVE_ENVIRONMENT_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/platform/clock.h"
#include "engine/platform/kernel_requests.h"

namespace tolva {

class DMASpace;
class GPUDevice;

// What the LED manager is told about a drive.
struct LedDescriptor {
  uint64_t slot_bdf = 0xFFFFFFFF;
  uint64_t dev_bdf = ~0ull;
  std::string dev_path;
  int32_t state = 0;  // PhysicalDriveState
  uint8_t hotspare = 0;
  uint8_t locating = 0;
};

// The drive-slot LED manager, as the drives use it.
class DriveLeds {
 public:
  virtual ~DriveLeds() = default;
  virtual void query_led_register(uint64_t slot_bdf, int32_t slot) = 0;
  // 0 with the index, -2 and -1 when the address is unknown.
  virtual int find_slot_by_bdf(uint64_t slot_bdf, int32_t* slot) = 0;
  virtual void locate(const LedDescriptor& led) = 0;
  virtual void set_led_by_pd_state(const LedDescriptor& led) = 0;
  virtual void remove_slot(const LedDescriptor& led) = 0;
};

// Where state changes go besides the IPC page: the event database and the
// resource-change stream.
class DriveReporter {
 public:
  virtual ~DriveReporter() = default;
  virtual void record_event(uint64_t code, const std::map<std::string, std::string>& keys) = 0;
  // Marks TOLVA_PD changed.
  virtual void mark_pd_changed() = 0;
};

// The disk list: NVMe subsystems by NQN and an index from namespace WWID.
struct DiskNamespace {
  std::string path;
  uint64_t size_bytes = 0;
};
struct DiskSubsystem {
  std::string model;
  std::vector<std::string> transports;           // one per controller, "pcie", "tcp", ...
  std::map<uint32_t, DiskNamespace> namespaces;  // by namespace id
};
struct DiskWwid {
  std::string nqn;
  uint32_t nsid = 0;
};
struct DiskList {
  std::map<std::string, DiskSubsystem> subsystems;  // by NQN
  std::map<std::string, DiskWwid> wwids;
};

// The operating system's storage calls. Results are 0 or negative unless a
// line says otherwise.
class DriveOs {
 public:
  virtual ~DriveOs() = default;

  // mode 1: controllers of the product's NVMe driver; mode 0: the system's.
  virtual int find_nvme_path_by_nqn(const std::string& nqn, std::string* path, int mode) = 0;
  virtual int bind_nvme(const std::string& nqn) = 0;
  virtual int unbind_nvme(const std::string& nqn, const std::string& path) = 0;
  virtual int get_slot_bdf_by_nqn(const std::string& nqn, uint64_t* bdf) = 0;
  virtual int get_dev_bdf_by_nqn(const std::string& nqn, uint64_t* bdf) = 0;
  // Keeps the device open; null when it cannot be opened.
  virtual std::shared_ptr<TolvaHandle> open_device_handle(const std::string& path) = 0;
  virtual int nvme_identify(const std::string& path, uint64_t* caps) = 0;
  // May block for a long time.
  virtual int nvme_get_smart_log(const std::string& path, uint8_t page[512]) = 0;
  virtual int nvme_get_vwc(const std::string& path, bool* enabled) = 0;
  virtual int nvme_set_vwc(const std::string& path, bool enable) = 0;
  virtual int nvme_dealloc_path(const std::string& path) = 0;
  virtual int get_device_numa_node(const std::string& path, int32_t* node) = 0;
  virtual int list_disks(DiskList* list) = 0;
  virtual int find_scsi_path_by_wwid(const std::string& wwid, std::string* path) = 0;
  virtual int scsi_get_dev_info(const std::string& path, std::string* model, uint64_t* size,
                                bool* backend) = 0;
  virtual int get_device_size(const std::string& path, uint64_t* size) = 0;
  virtual int raw_io(const std::string& path, void* buffer, uint64_t offset, uint64_t length,
                     bool read) = 0;
  // The PDO name of the device behind `path`, for IOCTL_BLK_CREATE.
  virtual int get_pdo_name(const std::string& path, std::string* name) = 0;
  // Whether `path` may back a block-device drive: a block device that is not
  // the system disk and holds no volume, or a file under an allowed folder.
  virtual bool block_path_allowed(const std::string& path) = 0;
  // Self-encrypting drives: level 0 discovery (-13 on failure) and the
  // unlock of the global range.
  virtual int sed_discovery0(const KernelChannel& channel, uint32_t pd_id, bool* locked) = 0;
  virtual int sed_unlock_global_range(const KernelChannel& channel, uint32_t pd_id,
                                      const std::string& key) = 0;
};

// Settings the NVMe PCI drive reads.
struct DriveSettings {
  bool all_auto_dblfwd = false;
  bool intel_auto_dblfwd = false;
  bool hold_pd_handle = true;
  std::string cpu_brand;  // the processor's brand text
};

struct DriveContext {
  KernelChannel kernel_channel;
  std::shared_ptr<DMASpace> dma_space;
  std::shared_ptr<GPUDevice> gpu_device;
  std::shared_ptr<DriveLeds> led_manager;
  uint8_t* ipc_page = nullptr;  // not owned; may be null
  std::shared_ptr<DriveReporter> reporter;
  std::shared_ptr<DriveOs> os;
  DriveSettings settings;
  Clock* clock = Clock::Default();
  // The real pause of one S.M.A.R.T. worker cycle (the worker's clock for the
  // read time-out is `clock`).
  std::chrono::milliseconds smart_cycle{1000};
  uint8_t* qp_table = nullptr;  // the queue-pair mirror; null: the process's
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_RAID_DRIVE_ENVIRONMENT_H_
