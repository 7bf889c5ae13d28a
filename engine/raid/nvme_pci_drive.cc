/*
 * Brings a local NVMe drive into service, keeps its doorbells and health data current, and takes
 * it out again. The constructor binds the controller, starts the health worker and runs
 * init_drive; hot_plugged runs init_drive again after a removal. A registration fills query_,
 * which the doorbell methods go on reading later, so a failed one clears it. The worker and the
 * other methods share the smart_ fields under smart_mutex_: the worker leaves a finished log in
 * smart_buf_, and check_smart copies it out or removes the drive when a read hangs.
 */
#include "engine/raid/nvme_pci_drive.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>

#include "engine/gpu/dma_space.h"
#include "engine/gpu/gpu_device.h"
#include "engine/raid/enum_text.h"

namespace tolva {
namespace {

constexpr uint64_t kCapDealloc = 0x04;
constexpr int kMinQueryAttempts = 20;

// Copies through memcpy because fields may sit at unaligned offsets, such as the temperature at
// byte 1 of the health log. The caller must keep offset plus sizeof(T) inside the record.
template <typename T>
T field(const uint8_t* record, size_t offset) {
  T value;
  memcpy(&value, record + offset, sizeof(T));
  return value;
}

// strchr also matches the terminating zero of its set, so trailing NUL bytes are removed along
// with the blanks.
std::string trim_trailing(std::string text) {
  while (!text.empty() && strchr(" \t\r\n", text.back())) text.pop_back();
  return text;
}

// Bus, device and function take one byte each from bit 16 downwards, with the domain above them:
// 0x3B0100 prints as 0000:3b:01.0.
std::string bdf_text(uint64_t bdf) {
  return fmt::format("{:04x}:{:02x}:{:02x}.{:01x}", bdf >> 24, (bdf >> 16) & 0xFF,
                     (bdf >> 8) & 0xFF, bdf & 0xFF);
}

}  // namespace

// Returns at the first limit that fails, so a record with several problems reports just one. LBA
// shifts 9 and 12 stand for 512-byte and 4096-byte blocks; values between them are refused too.
std::string check_nvme_limits(const std::string& nqn, const uint8_t* q) {
  using namespace query_record;
  uint16_t mdts = field<uint16_t>(q, kMdts), mpsmin = field<uint16_t>(q, kMpsmin);
  uint16_t qlen = field<uint16_t>(q, kQueueLength), lba = field<uint16_t>(q, kLbaShift);
  uint32_t nrq = field<uint32_t>(q, kQueueCount);
  if (mdts < 32) return fmt::format("nvme {} has too small MDTS: {} pages", nqn, mdts);
  if (mpsmin != 0) return fmt::format("nvme {} MPSMIN is not zero({})", nqn, mpsmin);
  if (qlen < 8) return fmt::format("nvme {} has too small queue len: {}", nqn, qlen);
  if (nrq < 4) return fmt::format("nvme {} supports too few I/O queues: {}", nqn, nrq);
  if (lba != 9 && lba != 12) return fmt::format("nvme {} LBA shift not supported: {}", nqn, lba);
  return "";
}

NVMePCIDrive::NVMePCIDrive(const DriveContext& context, const tvapi::PhysicalDriveConfig& config)
    : TolvaPhysicalDrive(context, config) {
  const DriveSettings& settings = context_.settings;
  // The first matching rule wins. The drive's own flag also sets kmem_, which the two automatic
  // rules leave as it is.
  if (flags_ & tvapi::PDF_DBLFWD) {
    spdlog::info("PD{}: Manually enabled doorbell forwarding", pd_id_);
    dblfwd_ = kmem_ = true;
  } else if (settings.all_auto_dblfwd) {
    spdlog::info("PD{}: Enabled doorbell forwarding by config", pd_id_);
    dblfwd_ = true;
  } else if (settings.cpu_brand.find("Xeon(R)") != std::string::npos &&
             settings.intel_auto_dblfwd) {
    spdlog::info("PD{}: Enabled doorbell forwarding by config on Intel Xeon platform", pd_id_);
    dblfwd_ = true;
  }
  context_.os->find_nvme_path_by_nqn(guid_, &dev_path_, 0);
  // A failed bind returns before the worker starts, so the destructor has to cope with a thread
  // that never ran.
  if (context_.os->bind_nvme(guid_) < 0) {
    update_state(-1);
    return;
  }
  if (kmem_) ioctl_forcekmem_set(context_.kernel_channel, guid_);
  // The worker can start before the drive is registered because smart_paused_ begins as true; it
  // reads no log until init_drive succeeds and resumes polling.
  start_worker();
  if (init_drive(0) < 0) spdlog::error("{}: init_drive failed", guid_);
  if (sed_unlock() != 0) {
    spdlog::error("{}: SED unlock failed", guid_);
    update_state(-1);
    return;
  }
  spdlog::info("PD{} created: guid {} state {} nrq {} qlen {} lba {} to {}", pd_id_, guid_,
               pd_state_to_string(state_), nrq_, qlen_, lba_shift_, timeout_ms_);
}

NVMePCIDrive::~NVMePCIDrive() {
  if (state_ != tvapi::PDS_MISSING) {
    if (dblfwd_) ioctl_dblfw_clear(context_.kernel_channel, static_cast<uint32_t>(kernel_id_));
    if (own_doorbell_.physical && context_.gpu_device) {
      context_.gpu_device->unmap_physical(own_doorbell_.physical, 4096);
    }
  }
  if (context_.led_manager) context_.led_manager->remove_slot(led_descriptor());
  // The worker uses this object's members, so it must be joined before they are destroyed;
  // destroying a joinable std::thread would also end the process.
  stop_worker();
  pd_handle_.reset();
  spdlog::info("PD{} destroyed: guid {}", pd_id_, guid_);
}

// Registers the drive from scratch, both at construction and after a hot plug. Checks come first,
// and kernel_id_, the sizes and the queue limits are assigned only once they have passed, so a
// failure leaves those members at their earlier values. The event is handed on to update_state on
// success.
int NVMePCIDrive::init_drive(int event) {
  using namespace query_record;
  // The record is both input and output: the NQN put in here selects the drive, and the query
  // fills in the rest. Clearing it first keeps an earlier, longer name or old results from
  // remaining.
  memset(query_, 0, sizeof(query_));
  memcpy(query_ + kNqn, guid_.data(), std::min<size_t>(guid_.size(), kNqnFieldSize));

  // Allows one attempt per second of the drive's timeout, rounded up, but at least 20. A timeout
  // of 30500 ms gives 31 attempts with at most 30 sleeps between them.
  int attempts = std::max<int>(kMinQueryAttempts, static_cast<int>((timeout_ms_ + 999) / 1000));
  int rc = ioctl_query_pci_nvme(context_.kernel_channel, query_);
  for (int calls = 1; rc != 0 && calls < attempts; ++calls) {
    context_.clock->Sleep(std::chrono::seconds(1));
    rc = ioctl_query_pci_nvme(context_.kernel_channel, query_);
  }
  if (rc != 0) {
    spdlog::error("nvme {} failed to query info", guid_);
    return fail_init(rc);
  }
  if (std::string error = check_nvme_limits(guid_, query_); !error.empty()) {
    spdlog::error("{}", error);
    return fail_init(-22);
  }
  // The id indexes the IPC page, the queue-pair table and the DMA slots.
  int32_t id = field<int32_t>(query_, kKernelId);
  if (!kernel_id_in_range(id)) {
    spdlog::error("nvme {} has a kernel id out of range: {}", guid_, id);
    return fail_init(-22);
  }

  uint64_t slot = 0;
  // A slot that cannot be resolved costs only the LED lookup; registration carries on.
  if (int slot_rc = context_.os->get_slot_bdf_by_nqn(guid_, &slot); slot_rc < 0) {
    spdlog::warn("Failed to get slot bdf: nqn {} rc {}", guid_, slot_rc);
  } else {
    slot_bdf_ = slot;
    spdlog::info("PD{} guid: {} slot bdf: {}", pd_id_, guid_, bdf_text(slot_bdf_));
    if (context_.led_manager) {
      context_.led_manager->query_led_register(slot_bdf_, -1);
      context_.led_manager->find_slot_by_bdf(slot_bdf_, &led_slot_);
    }
  }
  std::string path;
  context_.os->find_nvme_path_by_nqn(guid_, &path, 1);
  {
    std::lock_guard lock(smart_mutex_);  // the worker reads the path
    dev_path_ = path;
  }
  if (pd_handle_) {
    spdlog::debug("Release unexpectedly existing pd handle");
    pd_handle_.reset();
  }
  if (context_.settings.hold_pd_handle) {
    pd_handle_ = context_.os->open_device_handle(dev_path_);
    if (!pd_handle_) return fail_init(-5);
  }
  context_.os->get_dev_bdf_by_nqn(guid_, &dev_bdf_);

  kernel_id_ = id;
  model_ = drive_text(query_ + kModel, 40);
  serial_ = trim_trailing(drive_text(query_ + kSerial, 20));
  usable_sectors_ = field<uint64_t>(query_, kUsableSectors);
  // A restriction of 0 means none. Otherwise the smaller size wins and is rounded down to a
  // multiple of eight sectors, so 1003 becomes 1000.
  if (restricted_nr_sects_ != 0) usable_sectors_ = std::min(usable_sectors_, restricted_nr_sects_);
  usable_sectors_ &= ~7ull;
  nrq_ = field<int32_t>(query_, kQueueCount);
  // Since check_nvme_limits refused lengths below 8, the result lies between 8 and 15.
  qlen_ = std::min<int32_t>(field<uint16_t>(query_, kQueueLength), 15);
  lba_shift_ = field<uint16_t>(query_, kLbaShift);
  timeout_ms_ = field<uint32_t>(query_, kTimeout);
  nsid_ = field<uint32_t>(query_, kNsid);
  // The driver can turn forwarding on whatever the settings chose, but a zero field here does not
  // turn it off again.
  if (forced_dblfwd()) {
    dblfwd_ = kmem_ = true;
    spdlog::info("PD{} forced doorbell forward by driver", pd_id_);
  }
  update_state(event);
  // Fills caps_, which dealloc and the write cache methods consult, so it must come before the
  // set_vwc call below.
  context_.os->nvme_identify(dev_path_, &caps_);

  uint8_t log[512];
  // Reads the log directly once so that health data is there before the worker's first read. A
  // failure is logged but does not fail registration.
  int log_rc = context_.os->nvme_get_smart_log(dev_path_, log);
  if (log_rc == 0) {
    memcpy(smart_log_, log, sizeof(log));
    // The log gives the temperature in kelvin, so 310 becomes 37 degrees Celsius.
    temperature_ = static_cast<int16_t>(field<uint16_t>(log, 1) - 273);
    smart_valid_ = true;
    spdlog::trace(
        "PD{} get smart log temperature={}, critical warning={}, avail_spare={}, "
        "spare_thresh={}, wearout={}",
        pd_id_, temperature_, log[0], log[3], log[4], log[5]);
  } else if (log_rc < 0) {
    spdlog::error("PD{}: Failed to get S.M.A.R.T information", pd_id_);
  }
  if (flags_ & tvapi::PDF_VWC_OFF) set_vwc(false);
  // Comes last, so the worker polls a newly built drive only when its path and registration are in
  // place.
  pause_polling(false);
  return 0;
}

// Shared exit for failed registrations: it hands the controller back and passes rc through for the
// caller to return. With the record zeroed, forced_dblfwd is false and setup_doorbell finds no
// registers to map.
int NVMePCIDrive::fail_init(int rc) {
  memset(query_, 0, sizeof(query_));
  context_.os->unbind_nvme(guid_, dev_path_);
  update_state(-1);
  return rc;
}

bool NVMePCIDrive::forced_dblfwd() const {
  return field<uint16_t>(query_, query_record::kForcedForwarding) != 0;
}

// With forwarding the doorbell lives in shared DMA space, indexed by kernel id. An empty record is
// returned when that space is absent or the id is out of range.
DoorbellRecord NVMePCIDrive::get_doorbell() {
  if (!dblfwd_) return own_doorbell_;
  if (!context_.dma_space || !kernel_id_in_range(kernel_id_)) return {};
  return context_.dma_space->get_pd_doorbell(kernel_id_);
}

// Forwarded doorbells use a fixed stride of 4; the drive's own registers use the stride it was
// registered with.
uint32_t NVMePCIDrive::get_db_stride() {
  return dblfwd_ ? 4 : field<uint16_t>(query_, query_record::kDoorbellStride);
}

// Either registers forwarding with the kernel channel or maps the drive's own doorbell page for
// the GPU. Failures are not returned: they show as a state change through update_state(-1).
void NVMePCIDrive::setup_doorbell() {
  if (dblfwd_) {
    // The group id goes into the forwarding request as an unsigned value, so a negative one has to
    // be stopped here.
    if (dg_id_ < 0 || dg_id_ > 3) {
      spdlog::error("PD{} incorrect DG id: {}", pd_id_, dg_id_);
      update_state(-1);
      return;
    }
    uint32_t record[3] = {static_cast<uint32_t>(kernel_id_), static_cast<uint32_t>(nrq_),
                          static_cast<uint32_t>(dg_id_)};
    if (ioctl_dblfw_setup(context_.kernel_channel, record) == 0) return;
    spdlog::error("Failed to setup door bell forward for PD{}: {}", pd_id_, errno);
    update_state(-1);
    return;
  }
  uint64_t registers = field<uint64_t>(query_, query_record::kRegisterSpace);
  // An existing mapping is kept, so repeated calls do not map the page twice.
  if (own_doorbell_.physical || registers == 0 || !context_.gpu_device) return;
  spdlog::debug("PD{}: mapping doorbell address", pd_id_);
  // NVMe doorbells begin 4096 bytes into the controller's registers, so the page after the first
  // one is mapped.
  own_doorbell_ = context_.gpu_device->map_physical(registers + 4096, 4096, false);
  if (own_doorbell_.host == 0) {
    // Emptying the record matters because a nonzero physical address is what marks the page as
    // mapped, both here and in clear_doorbell.
    own_doorbell_ = {};
    update_state(-1);
    return;
  }
  spdlog::debug("PD{}: mapped doorbell address", pd_id_);
}

void NVMePCIDrive::clear_doorbell() {
  if (dblfwd_) {
    // The last registration's id: it outlives a removal, which forgets kernel_id.
    ioctl_dblfw_clear(context_.kernel_channel, field<uint32_t>(query_, query_record::kKernelId));
    return;
  }
  if (!own_doorbell_.physical) return;
  spdlog::debug("PD{}: unmapping doorbell address", pd_id_);
  if (context_.gpu_device) context_.gpu_device->unmap_physical(own_doorbell_.physical, 4096);
  own_doorbell_ = {};
  spdlog::debug("PD{}: unmapped doorbell address", pd_id_);
}

void NVMePCIDrive::update_led() {
  show_led();
}

// Polling is paused and forwarding cleared before the reset, then both are restored once it has
// succeeded. Success also clears io_error_, which internal_io sets.
int NVMePCIDrive::reset_device() {
  pause_polling(true);
  if (dblfwd_) ioctl_dblfw_clear(context_.kernel_channel, static_cast<uint32_t>(kernel_id_));
  int rc = ioctl_pci_nvme_reset(context_.kernel_channel, static_cast<uint32_t>(dg_id_),
                                static_cast<uint32_t>(kernel_id_));
  if (rc < 0) {
    spdlog::error("Failed to reset PD{}", pd_id_);
    return rc;
  }
  io_error_ = false;
  if (!own_doorbell_.physical && dblfwd_) {
    uint32_t record[3] = {static_cast<uint32_t>(kernel_id_), static_cast<uint32_t>(nrq_),
                          static_cast<uint32_t>(dg_id_)};
    ioctl_dblfw_setup(context_.kernel_channel, record);
  }
  pause_polling(false);
  return 0;
}

// Refuses a missing drive with -19 and a drive without the capability bit with kNotSupported, so
// callers can tell an absent drive from one that merely lacks the feature.
int NVMePCIDrive::dealloc() {
  spdlog::debug("Dealloc PD{}", pd_id_);
  if (state_ == tvapi::PDS_MISSING) {
    spdlog::warn("Cannot dealloc missing PD");
    return -19;
  }
  if (!(caps_ & kCapDealloc)) {
    spdlog::debug("PD{} does not support dealloc", pd_id_);
    return kNotSupported;
  }
  int rc = ioctl_pci_nvme_dealloc(context_.kernel_channel, static_cast<uint32_t>(kernel_id_));
  if (rc != 0) {
    spdlog::error("Failed to dealloc PD{}", pd_id_);
    return rc;
  }
  spdlog::debug("Dealloc PD{} done", pd_id_);
  return 0;
}

// Polling stays paused after the controller is disabled; init_drive or reset_device resumes it.
int NVMePCIDrive::disable_device() {
  pause_polling(true);
  if (dblfwd_) ioctl_dblfw_clear(context_.kernel_channel, static_cast<uint32_t>(kernel_id_));
  int rc =
      ioctl_pci_nvme_ctrler_disable(context_.kernel_channel, static_cast<uint32_t>(kernel_id_));
  if (rc < 0) {
    spdlog::error("Failed to disable PD{}", pd_id_);
    return rc;
  }
  return 0;
}

// Returns true only when it has just removed the drive because a health read hung. In the other
// cases it returns false, having copied the worker's latest result if no read is running.
bool NVMePCIDrive::check_smart() {
  spdlog::trace("PD{}: Check SMART", pd_id_);
  if (!is_pd_healthy(state_)) return false;
  {
    std::lock_guard lock(smart_mutex_);
    if (smart_read_start_ < 0) {
      if (smart_ready_) {
        memcpy(smart_log_, smart_buf_, sizeof(smart_log_));
        smart_valid_ = smart_ready_;
        temperature_ = smart_temperature_;
      }
      return false;
    }
    // A read started at second 100 is still tolerated at 115; at 116 the drive counts as hung.
    if (now_seconds(context_.clock) - smart_read_start_ <= 15) return false;
    spdlog::error("PD{}: Failed to update S.M.A.R.T. (timedout)", pd_id_);
  }
  // Called after the guard's scope has ended, so the removal does not hold the mutex the worker
  // needs to finish its read.
  hot_removed();
  return true;
}

int NVMePCIDrive::get_vwc(bool* enabled) {
  return nvme_get_vwc(caps_, enabled);
}

int NVMePCIDrive::set_vwc(bool enable) {
  return nvme_set_vwc(caps_, enable);
}

// Overwrites both ids in the caller's request, so callers need not fill them in. A nonzero result
// is returned unchanged and also recorded in io_error_.
int NVMePCIDrive::internal_io(InternalIoRequest* request) {
  request->pd_id = static_cast<uint32_t>(pd_id_);
  request->kernel_id = static_cast<uint32_t>(kernel_id_);
  int rc = ioctl_pci_internal_io(context_.kernel_channel, request);
  if (rc != 0) {
    io_error_ = true;
    spdlog::error("Failed to do internal IO to PD{}: {}", pd_id_, rc);
  }
  return rc;
}

// Accepts only a drive in the missing state, which keeps a repeated plug event from registering a
// working drive again.
int NVMePCIDrive::hot_plugged() {
  if (state_ != tvapi::PDS_MISSING) {
    spdlog::debug("PD{} hotplugged in state {}", pd_id_, pd_state_to_string(state_));
    return -103;
  }
  int rc = init_drive(1);
  if (rc < 0) {
    spdlog::error("{}: init_drive failed: {}", guid_, rc);
    return rc;
  }
  // A self-encrypting drive locks itself at power-on; only now, registered
  // again with the product's driver under its new kernel id, can the kernel
  // channel reach it, and it must be unlocked before it rejoins its group.
  rc = sed_unlock();
  if (rc != 0) {
    spdlog::error("{}: SED unlock failed", guid_);
    update_state(-1);
    return rc;
  }
  spdlog::info("PD{} hotplugged, state {}", pd_id_, pd_state_to_string(state_));
  return 0;
}

int NVMePCIDrive::hot_removed() {
  if (state_ == tvapi::PDS_MISSING) {
    spdlog::warn("PD{} hotremoved in missing state {}", pd_id_, pd_state_to_string(state_));
    return -103;
  }
  pd_handle_.reset();
  // The state changes while kernel_id_ still names the old registration; the id is forgotten only
  // afterwards.
  update_state(-1);
  kernel_id_ = -1;
  return 0;
}

// Returns 0 when there is nothing to do, either because no key is set or because discovery reports
// the drive unlocked. It addresses the drive by kernel_id_, so init_drive must have run first.
int NVMePCIDrive::sed_unlock() {
  if (sed_key_.empty()) return 0;
  bool locked = false;
  int rc = context_.os->sed_discovery0(context_.kernel_channel, static_cast<uint32_t>(kernel_id_),
                                       &locked);
  if (rc != 0) return rc;
  if (!locked) return 0;
  spdlog::debug("instance {} is locked", kernel_id_);
  rc = context_.os->sed_unlock_global_range(context_.kernel_channel,
                                            static_cast<uint32_t>(kernel_id_), sed_key_);
  if (rc != 0) return rc;
  spdlog::debug("Unlock ({})-({}) successfully", kernel_id_, "");
  return 0;
}

void NVMePCIDrive::pause_polling(bool paused) {
  std::lock_guard lock(smart_mutex_);
  smart_paused_ = paused;
}

void NVMePCIDrive::start_worker() {
  {
    std::lock_guard lock(smart_mutex_);
    smart_running_ = true;
  }
  smart_thread_ = std::thread([this] { smart_worker(); });
}

// Waits for a log read in progress, since the worker notices the stop only after it has the mutex
// back.
void NVMePCIDrive::stop_worker() {
  // A drive whose bind failed never started its worker.
  if (!smart_thread_.joinable()) return;
  {
    std::lock_guard lock(smart_mutex_);
    smart_running_ = false;
  }
  smart_cv_.notify_all();
  smart_thread_.join();
}

// Reads the log on ticks that are multiples of 16, with one smart_cycle wait between ticks. A tick
// that falls in a pause is not made up: polling resumed just after tick 0 waits until tick 16.
void NVMePCIDrive::smart_worker() {
  spdlog::debug("PD{}: SMART worker thread started", pd_id_);
  std::unique_lock lock(smart_mutex_);
  for (uint64_t tick = 0; smart_running_; ++tick) {
    if (!smart_paused_ && tick % 16 == 0) {
      smart_read_start_ = now_seconds(context_.clock);
      // The path is copied under the lock because the read runs without it, and init_drive may
      // replace dev_path_ meanwhile. Holding the lock during the read would keep check_smart from
      // seeing that it hangs.
      std::string path = dev_path_;
      lock.unlock();
      spdlog::trace("PD{}: Getting SMART log...", pd_id_);
      uint8_t page[512];
      int rc = context_.os->nvme_get_smart_log(path, page);
      spdlog::trace("PD{}: Got SMART log: err={}", pd_id_, rc);
      lock.lock();
      smart_read_start_ = -1;
      // A failed read leaves the previous buffer in place, and a result that arrives after the
      // stop is dropped.
      if (smart_running_ && rc == 0) {
        memcpy(smart_buf_, page, sizeof(page));
        smart_temperature_ = static_cast<int16_t>(field<uint16_t>(page, 1) - 273);
        smart_ready_ = true;
      }
    }
    // The predicate ignores spurious wakeups but ends the wait at once when stop_worker clears
    // smart_running_.
    smart_cv_.wait_for(lock, context_.smart_cycle, [this] { return !smart_running_; });
  }
  spdlog::debug("PD{}: SMART worker thread ended", pd_id_);
}

}  // namespace tolva
