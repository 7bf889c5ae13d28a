// A local PCIe NVMe SSD. The engine hands its controller to the product's
// NVMe miniport, and the miniport registers drive and queues with the kernel
// library; the drive reads that registration back with IOCTL_QUERY_PCI_NVME,
// checks the limits the GPU data path needs, sets up its doorbells for the
// GPU (its own registers mapped, or forwarding through shared memory), unlocks
// a self-encrypting drive, and reads its health log on a worker of its own.

#ifndef TOLVA_ENGINE_RAID_NVME_PCI_DRIVE_H_
#define TOLVA_ENGINE_RAID_NVME_PCI_DRIVE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/platform/kernel_requests.h"
#include "engine/raid/physical_drive.h"

namespace tolva {

// Fields of the IOCTL_QUERY_PCI_NVME record.
namespace query_record {
constexpr size_t kRegisterSpace = 0;
constexpr size_t kUsableSectors = 16;
constexpr size_t kKernelId = 24;
constexpr size_t kQueueCount = 28;
constexpr size_t kDoorbellStride = 32;
constexpr size_t kForcedForwarding = 34;
constexpr size_t kQueueLength = 36;
constexpr size_t kMdts = 38;
constexpr size_t kLbaShift = 40;
constexpr size_t kMpsmin = 42;
constexpr size_t kNqn = 76;
constexpr size_t kModel = 299;
constexpr size_t kSerial = 339;
constexpr size_t kTimeout = 368;
constexpr size_t kNsid = 372;
}  // namespace query_record

// The registration's limits, checked in this order: "" when the record is
// usable, else the error line.
std::string check_nvme_limits(const std::string& nqn, const uint8_t* query);

class NVMePCIDrive : public TolvaPhysicalDrive {
 public:
  NVMePCIDrive(const DriveContext& context, const tvapi::PhysicalDriveConfig& config);
  using TolvaPhysicalDrive::internal_io;
  ~NVMePCIDrive() override;

  DoorbellRecord get_doorbell() override;
  uint32_t get_db_stride() override;
  bool backend_flag() override { return false; }
  void setup_doorbell() override;
  void clear_doorbell() override;
  void update_led() override;
  int reset_device() override;
  int dealloc() override;
  int disable_device() override;
  bool check_smart() override;
  int get_vwc(bool* enabled) override;
  int set_vwc(bool enable) override;
  uint32_t get_nsid() override { return nsid_; }
  int internal_io(InternalIoRequest* request) override;
  int hot_plugged() override;
  int hot_removed() override;

  bool forced_dblfwd() const override;
  int init_drive(int event);
  int sed_unlock();
  bool worker_started() const { return smart_thread_.joinable(); }

 private:
  int fail_init(int rc);
  void start_worker();
  void stop_worker();
  void pause_polling(bool paused);
  void smart_worker();

  uint32_t nsid_ = ~0u;
  uint8_t query_[kDriveQueryRecordSize] = {};
  DoorbellRecord own_doorbell_;
  uint64_t caps_ = 0;

  std::mutex smart_mutex_;
  std::thread smart_thread_;
  std::condition_variable smart_cv_;
  int64_t smart_read_start_ = -1;  // now_seconds of the running read; -1: none
  bool smart_paused_ = true;
  bool smart_running_ = false;
  uint8_t smart_buf_[512] = {};
  bool smart_ready_ = false;
  int16_t smart_temperature_ = 0;

  std::shared_ptr<TolvaHandle> pd_handle_;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_RAID_NVME_PCI_DRIVE_H_
