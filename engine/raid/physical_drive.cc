/*
 * Keeps the state of one physical drive and carries out the operations that change it. flags_ is
 * the source of truth: methods change its bits and then call update_state, which derives state_,
 * copies it with the rebuild position to the shared page, sets the LED and tells the reporter. A
 * missing drive is the exception, since its state stays missing whatever the flags say until event
 * 1 arrives. Queue setup writes NVMe queue-pair records into a table in which each drive owns a
 * fixed range. The page, reporter, LED manager and DMA space are optional and are tested before
 * use.
 */
#include "engine/raid/physical_drive.h"

#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

#include <cstring>

#include "engine/gpu/device_tables.h"
#include "engine/gpu/dma_space.h"
#include "engine/gpu/ipc_page.h"
#include "engine/raid/enum_text.h"
#include "engine/raid/utf8_clean.h"

namespace tolva {
namespace {

// The identify capability bit of a volatile write cache.
constexpr uint64_t kNvmeCapVwc = 0x20;

struct StateEvent {
  int32_t state;
  uint64_t code;
};
// Covers missing and each state that state_from_flags can return, one entry per state, so a change
// of state records one event. A new state needs an entry here or its changes go unrecorded.
constexpr StateEvent kStateEvents[] = {
    {tvapi::PDS_UNCONFIGURED_BAD, 10000},  {tvapi::PDS_FAILED, 10001}, {tvapi::PDS_OFFLINE, 10002},
    {tvapi::PDS_MISSING, 10003},           {tvapi::PDS_ONLINE, 10004}, {tvapi::PDS_REBUILD, 10005},
    {tvapi::PDS_UNCONFIGURED_GOOD, 10006},
};

// The state the flags give, first match wins.
int32_t state_from_flags(uint32_t flags) {
  // PDF_USED decides how an error reads: with it the drive has failed, without it the drive is
  // unconfigured bad. PDF_DEGRADED has no effect on the state of an unused drive.
  bool used = flags & tvapi::PDF_USED;
  if (flags & tvapi::PDF_DISABLED) return tvapi::PDS_OFFLINE;
  if (used && (flags & tvapi::PDF_ERROR)) return tvapi::PDS_FAILED;
  if (used && (flags & tvapi::PDF_DEGRADED)) return tvapi::PDS_REBUILD;
  if (used) return tvapi::PDS_ONLINE;
  if (flags & tvapi::PDF_ERROR) return tvapi::PDS_UNCONFIGURED_BAD;
  return tvapi::PDS_UNCONFIGURED_GOOD;
}

// The three put functions write in host byte order; memcpy keeps them valid at any offset, aligned
// or not.
void put_u16(uint8_t* record, size_t offset, uint16_t value) {
  memcpy(record + offset, &value, 2);
}
void put_u32(uint8_t* record, size_t offset, uint32_t value) {
  memcpy(record + offset, &value, 4);
}
void put_u64(uint8_t* record, size_t offset, uint64_t value) {
  memcpy(record + offset, &value, 8);
}

void clear_buffer(const BufferEntry& buffer, size_t bytes) {
  // A host address of 0 means there is nothing to clear through, so the buffer is left alone.
  if (buffer.host) memset(reinterpret_cast<void*>(buffer.host), 0, bytes);
}

}  // namespace

// Fills one queue-pair record: the submission side from offset 0, the completion side from 32,
// then the device and host addresses of both buffers. The doorbells alternate, submission before
// completion, so queue 3 with a stride of 4 has them at offsets 24 and 28 from the base. The
// record is written before the buffers are cleared, so the queue must not be in use during the
// call.
void init_qp(uint8_t* record, uint16_t queue, uint32_t stride, const DoorbellRecord& doorbell,
             const BufferEntry& sq, const BufferEntry& cq, bool drive_queue) {
  uint64_t sq_db = 2ull * queue * stride;
  uint64_t cq_db = (2ull * queue + 1) * stride;
  put_u64(record, 0, sq.physical);
  put_u64(record, 8, doorbell.device + sq_db);
  put_u64(record, 16, doorbell.host + sq_db);
  put_u32(record, 24, 0);
  put_u32(record, 28, 0);
  put_u64(record, 32, cq.physical);
  put_u64(record, 40, doorbell.device + cq_db);
  put_u64(record, 48, doorbell.host + cq_db);
  put_u32(record, 56, 0);
  put_u32(record, 60, 0);
  put_u64(record, 64, sq.device);
  put_u64(record, 72, sq.host);
  put_u64(record, 80, cq.device);
  put_u64(record, 88, cq.host);
  put_u16(record, 96, queue);
  record[99] = 1;
  // At NVMe's 64-byte commands and 16-byte completions, the sizes give 512 entries for a drive
  // queue and 1024 for the other kind.
  clear_buffer(sq, drive_queue ? 32768 : 65536);
  // Completions are told apart from old ones by a phase bit, so entries left from earlier use
  // could be taken for new ones if they were not cleared.
  clear_buffer(cq, drive_queue ? 8192 : 16384);
}

TolvaPhysicalDrive::TolvaPhysicalDrive(const DriveContext& context,
                                       const tvapi::PhysicalDriveConfig& config)
    : context_(context),
      pd_type_(config.pd_type()),
      guid_(config.guid()),
      dg_id_(config.dg_id()),
      pd_id_(config.pd_id()),
      flags_(config.flags()),
      rebuild_pos_(config.rebuild_pos()),
      sed_key_(config.sed_key()),
      timeout_ms_(config.timeout_ms()),
      uuid_(config.uuid()),
      restricted_nr_sects_(config.restricted_nr_sects()) {
  // PDF_DBLFWD is kept for NVMe PCI drives alone, even when the configuration sets it for another
  // type.
  if (pd_type_ != tvapi::PDT_NVME_PCI) flags_ &= ~static_cast<uint32_t>(tvapi::PDF_DBLFWD);
}

TolvaPhysicalDrive::~TolvaPhysicalDrive() {
  // Used in place of memset, which a compiler may drop for memory that is about to be freed.
  OPENSSL_cleanse(sed_key_.data(), sed_key_.size());
}

// Event -1 makes the drive missing, 1 brings it back, and other values just derive the state
// again. Returns 0 when the state is unchanged, 1 when it changed but activity did not, 2 when the
// drive became active and 3 when it stopped being active.
int TolvaPhysicalDrive::update_state(int event) {
  int32_t old_state = state_;
  if (event == -1) state_ = tvapi::PDS_MISSING;
  // Leaves the missing state so that the next line can derive a state from the flags; a missing
  // drive would otherwise be skipped there.
  if (event == 1) state_ = 0;
  if (state_ != tvapi::PDS_MISSING) state_ = state_from_flags(flags_);

  // A kernel id outside the page's slots is never written through.
  if (context_.ipc_page && kernel_id_in_range(kernel_id_)) {
    ipc::Store<int32_t>(context_.ipc_page, kIpcDriveStates + 4 * kernel_id_, state_);
    ipc::Store<uint64_t>(context_.ipc_page, kIpcRebuildPositions + 8 * kernel_id_, rebuild_pos_);
  }

  int result = 0;
  if (state_ != old_state) {
    bool was_active = is_pd_active(old_state), is_active = is_pd_active(state_);
    result = was_active == is_active ? 1 : (is_active ? 2 : 3);
    update_led();
    for (const StateEvent& e : kStateEvents) {
      if (e.state != state_ || !context_.reporter) continue;
      context_.reporter->record_event(
          e.code, {{"pd_id", std::to_string(pd_id_)}, {"st_old", pd_state_to_string(old_state)}});
    }
  }
  if (state_ == tvapi::PDS_REBUILD) spdlog::debug("PD{}: rebuild pos {}", pd_id_, rebuild_pos_);
  // Reported even when the state is the same, because the flags or the rebuild position may have
  // changed.
  if (context_.reporter) context_.reporter->mark_pd_changed();
  return result;
}

int TolvaPhysicalDrive::join_dg(int32_t dg_id, bool rebuilding) {
  dg_id_ = dg_id;
  flags_ |= tvapi::PDF_USED;
  // A member that has to be rebuilt starts at position 0, and PDF_DEGRADED puts it in rebuild;
  // otherwise the position is left as it was.
  if (rebuilding) {
    rebuild_pos_ = 0;
    flags_ |= tvapi::PDF_DEGRADED;
  }
  return update_state(0);
}

int TolvaPhysicalDrive::leave_dg() {
  // PDF_ERROR and PDF_DISABLED stay, so a failed member becomes unconfigured bad and not good.
  flags_ &= ~static_cast<uint32_t>(tvapi::PDF_USED | tvapi::PDF_DEGRADED);
  dg_id_ = -1;
  rebuild_pos_ = 0;
  return update_state(0);
}

// Returns -1 when the drive already has the requested mark, -2 for an unknown marker, and
// otherwise the result of update_state, which is 0 to 3.
int TolvaPhysicalDrive::set_marker(int32_t marker) {
  switch (marker) {
    case tvapi::PDM_OFFLINE:
      if (flags_ & tvapi::PDF_DISABLED) return -1;
      rebuild_pos_ = 0;
      flags_ |= tvapi::PDF_DISABLED;
      break;
    case tvapi::PDM_ONLINE:
      if (!(flags_ & tvapi::PDF_DISABLED)) return -1;
      flags_ &= ~static_cast<uint32_t>(tvapi::PDF_DISABLED);
      break;
    case tvapi::PDM_BAD:
      if (flags_ & tvapi::PDF_ERROR) return -1;
      // Must run while state_ still shows the drive online. An online drive marked bad gets
      // PDF_DEGRADED and PDF_ERROR and fails; marking it good clears just the error, so it returns
      // in rebuild from position 0 and not as online with old data.
      if (state_ == tvapi::PDS_ONLINE) flags_ |= tvapi::PDF_DEGRADED;
      rebuild_pos_ = 0;
      flags_ |= tvapi::PDF_ERROR;
      break;
    case tvapi::PDM_GOOD:
      if (!(flags_ & tvapi::PDF_ERROR)) return -1;
      flags_ &= ~static_cast<uint32_t>(tvapi::PDF_ERROR);
      break;
    default:
      return -2;
  }
  return update_state(0);
}

void TolvaPhysicalDrive::finish_rebuild() {
  // The position reaches the page before the state does. update_state stores the state first, so
  // without the store here a reader could briefly see the new state beside the old position.
  rebuild_pos_ = kNoRebuild;
  if (context_.ipc_page && kernel_id_in_range(kernel_id_)) {
    ipc::Store<uint64_t>(context_.ipc_page, kIpcRebuildPositions + 8 * kernel_id_, rebuild_pos_);
  }
  flags_ &= ~static_cast<uint32_t>(tvapi::PDF_DEGRADED);
  // The state follows the flags: without this a rebuilt member stays in rebuild and its group in
  // recovery for good.
  update_state(0);
}

void TolvaPhysicalDrive::update_rebuild_progress(uint64_t position) {
  // A late report, for a drive that has since failed or finished, must not overwrite the position
  // set by that change.
  if (state_ != tvapi::PDS_REBUILD) {
    spdlog::error("Update rebuild progress on PD state: {}", pd_state_to_string(state_));
    return;
  }
  rebuild_pos_ = position;
  if (context_.ipc_page && kernel_id_in_range(kernel_id_)) {
    ipc::Store<uint64_t>(context_.ipc_page, kIpcRebuildPositions + 8 * kernel_id_, position);
  }
  if (context_.reporter) context_.reporter->mark_pd_changed();
}

// Returns true and changes nothing for an active drive. Otherwise the drive is marked for a full
// rebuild, but state_ and the page keep their values until the next update_state. A used drive
// that is disabled at this point would then enter rebuild once PDF_DISABLED is cleared.
bool TolvaPhysicalDrive::mark_stale_unless_active() {
  if (is_pd_active(state_)) return true;
  flags_ |= tvapi::PDF_DEGRADED;
  rebuild_pos_ = 0;
  return false;
}

// Replaces the whole flag word, so bits set since the flags were saved are lost.
int TolvaPhysicalDrive::restore_flags(uint32_t flags, uint64_t rebuild_pos) {
  flags_ = flags;
  rebuild_pos_ = rebuild_pos;
  return update_state(0);
}

int TolvaPhysicalDrive::add_flags(uint32_t bits) {
  // flags_changed needs the earlier value to find which bits really changed; setting a bit that is
  // already set counts as no change.
  uint32_t before = flags_;
  flags_ |= bits;
  return flags_changed(before);
}

int TolvaPhysicalDrive::clear_flags(uint32_t bits) {
  uint32_t before = flags_;
  flags_ &= ~bits;
  return flags_changed(before);
}

int TolvaPhysicalDrive::flags_changed(uint32_t before) {
  int result = update_state(0);
  // A spare assignment leaves the state as it is, but the slot shows it: set
  // the pattern here when update_state did not.
  if (result == 0 && ((before ^ flags_) & tvapi::PDF_HOTSPARE)) update_led();
  return result;
}

void TolvaPhysicalDrive::mark_offline() {
  // Does the same as the offline marker, but a drive that is already disabled is no error here and
  // keeps its rebuild position.
  if (flags_ & tvapi::PDF_DISABLED) return;
  rebuild_pos_ = 0;
  flags_ |= tvapi::PDF_DISABLED;
  update_state(0);
}

int TolvaPhysicalDrive::reset() {
  spdlog::debug("Resetting PD{}", pd_id_);
  if (state_ == tvapi::PDS_MISSING) {
    spdlog::debug("Cannot reset missing PD");
    return 0;
  }
  int rc = reset_device();
  // The result -16 is tried again, up to three calls in all. Any other negative result, or a third
  // -16, counts as a failure.
  for (int calls = 1; rc == -16 && calls < 3; ++calls) rc = reset_device();
  if (rc < 0) {
    spdlog::error("Failed to reset PD{}: {}", pd_id_, rc);
    // A drive that cannot be reset is handled as if it had been pulled out, and the caller still
    // gets the error.
    hot_removed();
    return rc;
  }
  // PDF_VWC_OFF records that the write cache was turned off, so the setting is applied again after
  // the reset. A failure here does not change the result.
  if (flags_ & tvapi::PDF_VWC_OFF) set_vwc(false);
  spdlog::debug("Reset PD{} done", pd_id_);
  return 0;
}

int TolvaPhysicalDrive::disable() {
  spdlog::debug("Disabling PD{}", pd_id_);
  if (state_ == tvapi::PDS_MISSING) {
    spdlog::debug("Cannot disable missing PD");
    return 0;
  }
  int rc = disable_device();
  // The same limit of three calls as in reset, and the same removal of the drive on failure.
  for (int calls = 1; rc == -16 && calls < 3; ++calls) rc = disable_device();
  if (rc < 0) {
    spdlog::error("Failed to disable PD{}: {}", pd_id_, rc);
    hot_removed();
    return rc;
  }
  if (flags_ & tvapi::PDF_VWC_OFF) set_vwc(false);
  spdlog::debug("Disable PD{} done", pd_id_);
  return 0;
}

int TolvaPhysicalDrive::flush() {
  InternalIoRequest request;
  request.type = kInternalFlush;
  request.length = 4096;
  return internal_io(&request);
}

// Packs the arguments into a request for the other overload. The buffer is passed as an address
// and its bytes are not copied here.
int TolvaPhysicalDrive::internal_io(uint32_t type, void* buffer, uint64_t offset, uint64_t length) {
  InternalIoRequest request;
  request.type = type;
  request.buffer = reinterpret_cast<uint64_t>(buffer);
  request.offset = offset;
  request.length = length;
  return internal_io(&request);
}

int32_t TolvaPhysicalDrive::get_numa_node() {
  // Returns -1, meaning no known node, for a drive of another type, an unhealthy one or a failed
  // lookup.
  if (pd_type_ != tvapi::PDT_NVME_PCI || !is_pd_healthy(state_) || !context_.os) return -1;
  int32_t node = -1;
  if (context_.os->get_device_numa_node(dev_path_, &node) < 0) return -1;
  return node;
}

// Rebuilds the records of the drive's I/O queues and adds their table indexes to `changed`, which
// must not be null. Entries already in the set are kept, so one set can gather the changes of
// several drives.
void TolvaPhysicalDrive::reset_qps(std::set<uint32_t>* changed) {
  if (state_ == tvapi::PDS_MISSING) {
    spdlog::debug("Cannot reset_qps missing PD");
    return;
  }
  if (nrq_ == -1 || !kernel_id_in_range(kernel_id_) || !context_.dma_space) return;
  uint8_t* table = context_.qp_table ? context_.qp_table : nvme_qps_mirror();
  // Each drive owns 65 records and 65 DMA slots: queue ids stop at 64 so
  // that no drive reaches into the next drive's records or buffers.
  int last = std::min(nrq_ + 1, kDriveQueuePairs - 1);
  // Queue 0 is the NVMe admin queue, so the I/O queues start at 1.
  for (int q = 1; q <= last; ++q) {
    BufferEntry sq = context_.dma_space->get_pd_sq(kernel_id_, q, kmem_);
    BufferEntry cq = context_.dma_space->get_pd_cq(kernel_id_, q, kmem_);
    DoorbellRecord doorbell = get_doorbell();
    uint32_t stride = get_db_stride();
    // Queue 1 takes the drive's first record, hence the - 1. With 65 records per drive, kernel id
    // 2 starts at 130, and its highest queue, 64, has index 193, still below the 195 where the
    // next drive begins.
    uint32_t index = static_cast<uint32_t>(kernel_id_ * kDriveQueuePairs + q - 1);
    init_qp(table + index * kQueuePairRecordSize, static_cast<uint16_t>(q), stride, doorbell, sq,
            cq, true);
    changed->insert(index);
    spdlog::debug(
        "pd_qp_id={}, qid={}, sq_db_h={}, sq_db_d={}, cq_db_h={}, cq_db_d={} cq_addr_p={:x}",
        kernel_id_, q, doorbell.host + 2ull * q * stride, doorbell.device + 2ull * q * stride,
        doorbell.host + (2ull * q + 1) * stride, doorbell.device + (2ull * q + 1) * stride,
        cq.physical);
  }
}

// Writes back what the constructor read, except sed_key_, which has to be supplied separately when
// a drive is created from the result.
tvapi::PhysicalDriveConfig TolvaPhysicalDrive::to_config() const {
  tvapi::PhysicalDriveConfig config;
  config.set_pd_id(pd_id_);
  config.set_dg_id(dg_id_);
  config.set_guid(guid_);
  config.set_flags(flags_);
  config.set_rebuild_pos(rebuild_pos_);
  config.set_pd_type(static_cast<tvapi::PhysicalDriveType>(pd_type_));
  config.set_timeout_ms(timeout_ms_);
  config.set_restricted_nr_sects(restricted_nr_sects_);
  config.set_uuid(uuid_);
  return config;
}

LedDescriptor TolvaPhysicalDrive::led_descriptor() const {
  LedDescriptor led;
  led.slot_bdf = slot_bdf_;
  led.dev_bdf = dev_bdf_;
  led.dev_path = dev_path_;
  led.state = state_;
  led.hotspare = (flags_ & tvapi::PDF_HOTSPARE) ? 1 : 0;
  led.locating = (flags_ & tvapi::PDF_LOCATING) ? 1 : 0;
  return led;
}

void TolvaPhysicalDrive::show_led() {
  if (!context_.led_manager) return;
  LedDescriptor led = led_descriptor();
  // Locating takes precedence over the state pattern; once the flag is cleared, the next call
  // shows the state again.
  if (led.locating) {
    context_.led_manager->locate(led);
  } else {
    context_.led_manager->set_led_by_pd_state(led);
  }
}

int TolvaPhysicalDrive::nvme_get_vwc(uint64_t caps, bool* enabled) {
  // A drive without a volatile write cache is reported as having it disabled, with success and
  // without asking the device.
  if (!(caps & kNvmeCapVwc)) {
    *enabled = false;
    return 0;
  }
  int rc = context_.os->nvme_get_vwc(dev_path_, enabled);
  if (rc != 0) spdlog::error("Failed to get VWC of PD{}: {}", pd_id_, rc);
  return rc;
}

int TolvaPhysicalDrive::nvme_set_vwc(uint64_t caps, bool enable) {
  // Unlike the query above, setting the cache on a drive that has none is an error, even when the
  // request is to disable it.
  if (!(caps & kNvmeCapVwc)) return kNotSupported;
  int rc = context_.os->nvme_set_vwc(dev_path_, enable);
  if (rc != 0) {
    spdlog::error("Failed to {} VWC of PD{}: {}", enable ? "enable" : "disable", pd_id_, rc);
  } else if (enable) {
    // The flag follows the device, not the request: it changes after a success and keeps its value
    // on failure. No state depends on it, so update_state is not called.
    flags_ &= ~static_cast<uint32_t>(tvapi::PDF_VWC_OFF);
  } else {
    flags_ |= tvapi::PDF_VWC_OFF;
  }
  return rc;
}

std::string TolvaPhysicalDrive::drive_text(const uint8_t* bytes, size_t length) {
  // The length is passed along because identify text is a fixed-width field that need not end in a
  // zero byte.
  return utf8_clean(std::string_view(reinterpret_cast<const char*>(bytes), length));
}

}  // namespace tolva
