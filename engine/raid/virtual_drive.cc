/*
 * Registers a block range of a drive group with the kernel, takes it back, and pairs it with a
 * second virtual drive through a device-mapper mapping. Control hangs on two flags: started_
 * follows the create and destroy ioctls, cache_attached_ follows the mapping, and each changes
 * only after the call behind it succeeded. Both halves of a pair must be started before
 * setup_stripe_cache, and the mapping belongs to the half whose cache_child_ is set. Flushing is
 * started by one call, polled by another, and a waiting removal goes through only once the poll
 * reports completion.
 */
#include "engine/raid/virtual_drive.h"

#include <cctype>
#include <cstdlib>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "engine/raid/drive_group.h"
#include "engine/raid/enum_text.h"
#include "engine/raid/split_string.h"
#include "engine/raid/virtual_drive_record.h"

namespace tolva {
namespace {

constexpr char kMappingProgram[] = "dmsetup";
// Result of the cache operations when there is no OS interface or no mapping program, distinct
// from the codes for a command that ran and failed.
constexpr int kNotSupportedHere = -130;

// Both an empty path and the text "N/A" mean that no path has been found yet, so callers look it
// up again instead of using it.
bool PathKnown(const std::string& path) {
  return !path.empty() && path != "N/A";
}

}  // namespace

// The group must not be null, since its id is read here. The combined id holds the group in the
// upper 16 bits and the drive in the lower 16: group 1, drive 2 gives 0x10002. The destroy and
// resume ioctls name the drive by it.
TolvaVirtualDrive::TolvaVirtualDrive(TolvaDriveGroup* group,
                                     const tvapi::VirtualDriveConfig& config,
                                     const DriveGroupContext& context)
    : group_(group),
      dg_id_(group->dg_id()),
      vd_id_(config.vd_id()),
      combined_id_(static_cast<uint32_t>(group->dg_id()) << 16 |
                   (static_cast<uint32_t>(config.vd_id()) & 0xFFFF)),
      block_offset_(config.block_offset()),
      block_num_(config.block_num()),
      nqn_(config.nqn()),
      model_(config.model()),
      serial_(config.serial()),
      fw_rev_(config.fw_rev()),
      context_(context),
      uuid_(config.uuid()) {}

int TolvaVirtualDrive::start() {
  spdlog::info("DG{}: Start VD{} start", dg_id_, vd_id_);
  if (started_) {
    spdlog::warn("DG{}: VD{} already started", dg_id_, vd_id_);
    return 0;
  }
  const int32_t state = group_->state();
  // An offline or zero-initialising group is not an error: 0 is returned and nothing is
  // registered. A caller that needs to know whether the drive runs must ask started().
  if (!is_dg_state_online(state)) {
    spdlog::warn("DG{}: Cannot start VD{} in state {}", dg_id_, vd_id_, dg_state_to_string(state));
    return 0;
  }
  if (group_->flags() & tvapi::DGF_ZERO_INIT) {
    spdlog::info("DG{}: Skip start VD{} in state {}(ZERO)", dg_id_, vd_id_,
                 dg_state_to_string(state));
    return 0;
  }
  // The NVMe identity numbers are derived from this value, so a serial without leading hexadecimal
  // digits, or one over 64 bits, stops the start before the kernel is called.
  std::optional<uint64_t> serial_number = serial_value(serial_);
  if (!serial_number) {
    spdlog::error("DG{}: Can not start VD{}: {}", dg_id_, vd_id_, -22);
    return -22;
  }
  VirtualDriveRecordFields f;
  f.block_offset = block_offset_;
  f.block_num = block_num_;
  f.dg_id = dg_id_;
  f.vd_id = vd_id_;
  f.ready = state == tvapi::DGS_OPTIMAL || state == tvapi::DGS_INIT || state == tvapi::DGS_RESYNC;
  f.transfer = vd_transfer(group_->mode(), static_cast<uint32_t>(group_->members().size()),
                           group_->parity_count());
  f.nqn = nqn_;
  f.model = model_;
  f.serial = serial_;
  f.fw_rev = fw_rev_;
  f.serial_number = *serial_number;
  f.not_raid0 = group_->mode() != tvapi::DGM_RAID0;
  f.no_kmem_member = !group_->kmem_member_present();
  auto record = build_vd_create_record(f);
  int rc = ioctl_vd_create(context_.kernel_channel, record.data());
  if (rc != 0) {
    spdlog::error("DG{}: Can not start VD{}: {}", dg_id_, vd_id_, rc);
    return rc;
  }
  // A path found during an earlier run may no longer apply, so the next lookup has to ask the
  // system again.
  dev_path_.clear();
  started_ = true;
  spdlog::info("DG{}: Start VD{} end, NQN {}", dg_id_, vd_id_, nqn_);
  return 0;
}

int TolvaVirtualDrive::stop() {
  spdlog::info("DG{}: Stop VD{} start", dg_id_, vd_id_);
  if (!started_) {
    spdlog::warn("DG{}: VD{} has not started yet", dg_id_, vd_id_);
    return 0;
  }
  int rc = ioctl_vd_destroy(context_.kernel_channel, combined_id_);
  // On failure started_ stays true, so a later stop() tries the destroy again instead of returning
  // early.
  if (rc != 0) {
    spdlog::error("DG{}: Can not stop VD{}: {}", dg_id_, vd_id_, rc);
    return rc;
  }
  dev_path_.clear();
  started_ = false;
  spdlog::info("DG{}: Stop VD{} end", dg_id_, vd_id_);
  return 0;
}

int TolvaVirtualDrive::resume() {
  spdlog::debug("DG{}: Resume VD{} start", dg_id_, vd_id_);
  if (!started_) {
    spdlog::debug("DG{}: VD{} has not started yet", dg_id_, vd_id_);
    return 0;
  }
  const int32_t state = group_->state();
  if (!is_dg_state_online(state)) {
    spdlog::warn("DG{}: Cannot resume VD{} in state {}", dg_id_, vd_id_, dg_state_to_string(state));
    return 0;
  }
  if (group_->flags() & tvapi::DGF_ZERO_INIT) {
    spdlog::info("DG{}: Skip resume VD{} in state {}(ZERO)", dg_id_, vd_id_,
                 dg_state_to_string(state));
    return 0;
  }
  uint32_t ready = (state == tvapi::DGS_OPTIMAL || state == tvapi::DGS_INIT) ? 1 : 0;
  int rc = ioctl_vd_resume(context_.kernel_channel, combined_id_, ready);
  // Only negative results count as failure here, whereas start() and stop() reject every nonzero
  // one.
  if (rc < 0) {
    spdlog::error("DG{}: Failed to resume VD{}: {}", dg_id_, vd_id_, rc);
    return rc;
  }
  spdlog::debug("DG{}: Resume VD{} end", dg_id_, vd_id_);
  return 0;
}

// Reports a drive that is still registered but does not stop it; stop() has to come first.
void TolvaVirtualDrive::cleanup() const {
  if (started_) spdlog::error("DG{}: Destroying running VD{}!!!!!!!!!!!!!!!!", dg_id_, vd_id_);
}

int32_t TolvaVirtualDrive::get_state() const {
  if (cache_child_) {
    int32_t child = cache_child_->get_state();
    if (child != tvapi::DGS_OPTIMAL) return child;
  }
  return group_->state();
}

std::string TolvaVirtualDrive::get_disk_path() const {
  // A stored path wins; otherwise the system is asked by NQN. The answer is not kept here, only
  // refresh_disk_path() stores it, and it is empty when there is no OS interface.
  if (PathKnown(dev_path_)) return dev_path_;
  std::string path;
  if (context_.os) context_.os->get_physical_drive_path(nqn_, &path);
  return path;
}

void TolvaVirtualDrive::refresh_disk_path() {
  if (!PathKnown(dev_path_)) dev_path_ = get_disk_path();
}

// The cache half shows a fixed text, the cached half its mapping device once started and attached,
// and an unpaired drive its disk path. With with_path that is the stored path, which stays empty
// until refresh_disk_path() has found one; without it a lookup may be made.
std::string TolvaVirtualDrive::get_cache_description(bool with_path) const {
  if (cache_parent_) return "= Stripe Cache =";
  if (cache_child_) {
    if (started_ && cache_attached_) return fmt::format("/dev/mapper/dg{}vd{}", dg_id_, vd_id_);
    return "";
  }
  return with_path ? dev_path_ : get_disk_path();
}

std::string TolvaVirtualDrive::mapping_name() const {
  return fmt::format("dg{}vd{}", dg_id_, vd_id_);
}

int TolvaVirtualDrive::run_mapping(const std::vector<std::string>& argv, std::string* output) {
  // Where the mapping program does not exist, nothing is run and nothing
  // counts as done: the pairing stays detached and the service can stop.
  if (!context_.os || !context_.os->has_mapping_program()) return kNotSupportedHere;
  uint32_t exit_code = 0;
  int rc = context_.os->run_program(argv, output, &exit_code);
  // Positive errors are negated so that callers see a failure to run as a negative code; a program
  // that ran but exited with nonzero gives -5.
  if (rc != 0) return rc > 0 ? -rc : rc;
  if (exit_code != 0) return -5;
  return 0;
}

int TolvaVirtualDrive::setup_stripe_cache(bool clear) {
  if (!cache_child_) {
    spdlog::error("BUG: cache_vd not set while setting up stripe-cache");
    return -22;
  }
  if (!started_) {
    spdlog::error("BUG: VD not started while setting up stripe-cache");
    return -22;
  }
  if (!cache_child_->started()) {
    spdlog::error("BUG: Cache VD not started while setting up stripe-cache");
    return -22;
  }
  if (cache_attached_) return 0;
  if (!context_.os || !context_.os->has_mapping_program()) {
    spdlog::error("Failed to add stripe cache: {}", kNotSupportedHere);
    return kNotSupportedHere;
  }
  std::string cache_path, own_path;
  // The disks may appear some time after registration, so both paths are looked up to six times
  // with a one-second sleep between, at most five sleeps, before giving up with -19.
  for (int attempt = 1; attempt <= 6; ++attempt) {
    cache_path = cache_child_->get_disk_path();
    own_path = get_disk_path();
    if (PathKnown(cache_path) && PathKnown(own_path)) break;
    if (attempt == 6) return -19;
    context_.clock->Sleep(std::chrono::seconds(1));
  }
  // This has to precede the mapping, which takes over the cache device; a failed write leaves the
  // pair detached.
  if (clear) {
    int rc = context_.os->write_file_at(cache_path, 0, 4096);
    if (rc < 0) return rc;
  }
  // Device-mapper counts in 512-byte sectors, so each block is taken as 8 of them: 1000 blocks
  // give a length of 8000. The data drive count, the own path and the cache path follow in that
  // order.
  std::string table = fmt::format("0 {} stripecache {} {} {} 0", block_num_ * 8,
                                  group_->data_pd_count(), own_path, cache_path);
  std::string output;
  int rc = run_mapping({kMappingProgram, "create", mapping_name(), "--table", table}, &output);
  if (rc != 0) {
    spdlog::error("Failed to add stripe cache: {}", rc);
    return rc;
  }
  cache_attached_ = true;
  return 0;
}

int TolvaVirtualDrive::remove_stripe_cache(bool wait) {
  if (!cache_attached_) return 0;
  if (wait) {
    double fraction = 0;
    int rc = flush_progress(&fraction);
    if (rc != 0) return rc;
    // The comparison is exact because equal counts divide to exactly 1.0. With 50 of 200 the
    // fraction is 0.25 and -11 is returned, the mapping left in place so the caller can ask again
    // later. No flush is started here.
    if (fraction != 1.0) return -11;
  }
  int rc = context_.os ? context_.os->remove_stripe_cache_os(mapping_name()) : kNotSupportedHere;
  if (rc < 0) {
    spdlog::error("Failed to remove stripe cache: {}", rc);
    return rc;
  }
  cache_attached_ = false;
  return 0;
}

// Returns as soon as the message is delivered; how far the flush has come is read with
// flush_progress().
int TolvaVirtualDrive::flush_stripe_cache() {
  std::string output;
  int rc = run_mapping(
      {kMappingProgram, "message", fmt::format("/dev/mapper/{}", mapping_name()), "0", "cleaner"},
      &output);
  if (rc != 0) {
    spdlog::error("Failed to start flushing stripe cache: {}", rc);
    return rc;
  }
  return 0;
}

int TolvaVirtualDrive::flush_progress(double* fraction) {
  // Without a cache half there is nothing to flush, which counts as complete. On the error returns
  // below *fraction is left untouched.
  if (!cache_child_) {
    *fraction = 1;
    return 0;
  }
  std::string output;
  int rc = run_mapping({kMappingProgram, "status", fmt::format("/dev/mapper/{}", mapping_name())},
                       &output);
  if (rc != 0) {
    spdlog::debug("Failed to check flush progress: {}", rc);
    return rc;
  }
  std::vector<std::string> fields;
  split_string(output, " ", &fields);
  if (fields.size() < 6) {
    spdlog::debug("Failed to parse progress string");
    return -22;
  }
  double total = std::strtod(fields[4].c_str(), nullptr);
  double done = std::strtod(fields[5].c_str(), nullptr);
  // strtod gives 0 for text that is no number, so this catches an unreadable total as well as a
  // division by zero.
  if (total == 0) {
    spdlog::debug("Failed to parse total dirty blocks");
    return -22;
  }
  *fraction = done / total;
  return 0;
}

int TolvaVirtualDrive::check() {
  spdlog::debug("DG{}: Checking VD{}", dg_id_, vd_id_);
  if (!started_) {
    spdlog::debug("DG{}: VD{} has not started yet", dg_id_, vd_id_);
    return 0;
  }
  // Either half may be asked, but only the one with the cache child owns the mapping and its
  // attached flag, so the cache half looks through its parent.
  TolvaVirtualDrive* mapped = cache_child_ ? this : cache_parent_;
  if (!mapped || !mapped->cache_attached_) return 0;
  std::string output;
  int rc = run_mapping({kMappingProgram, "info", "-c", "-o", "open", "--noheadings",
                        fmt::format("/dev/mapper/{}", mapped->mapping_name())},
                       &output);
  // Idle only when the program answered an open count of exactly 0.
  if (rc == 0 && !output.empty() && std::isdigit(static_cast<unsigned char>(output[0])) &&
      std::strtol(output.c_str(), nullptr, 10) == 0) {
    return 0;
  }
  // A command that failed or gave no number also ends here: an unknown open count is treated as in
  // use.
  return -16;
}

}  // namespace tolva
