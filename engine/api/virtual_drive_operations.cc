/*
 * Creates, deletes, edits and lists the virtual drives of the drive groups. A change has to stay
 * consistent in several places: the configuration, the group's own objects, the running kernel and
 * disk, and for stripe caches two lookup maps. The mutating calls therefore take a ConfigSnapshot
 * before they touch the configuration, pass it to save_config_and_notify, and undo or hold back
 * the other steps when that save fails. A stripe cache is itself a virtual drive, linked to its
 * owner by pointers in both directions and by an entry in each map; these four links are set and
 * cleared together. No lock is taken here.
 */
#include "engine/api/virtual_drive_operations.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <set>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "engine/api/config_not_saved.h"
#include "engine/host/config_store.h"
#include "engine/host/event_db.h"
#include "engine/platform/disk_attributes.h"
#include "engine/platform/disk_query.h"
#include "engine/raid/drive_group.h"
#include "engine/raid/enum_text.h"
#include "engine/raid/virtual_drive.h"
#include "tolvaapi_private.pb.h"
#include "tolvaapi_public.pb.h"

namespace tolva {
namespace {

constexpr size_t kMaxVirtualDrives = 8;
constexpr uint64_t kBlockBytes = 4096;
constexpr uint64_t kEventVdCreated = 30002;
constexpr uint64_t kEventVdDeleted = 30003;
constexpr uint64_t kMinStripeCacheBytes = 1ull << 30;
// Above this a request cannot be rounded up to whole stripes without
// wrapping; no drive group is that large.
constexpr uint64_t kLargestAlignable = std::numeric_limits<uint64_t>::max() / 2;

// The prefix goes to the log only; the client receives the bare text. The log line comes first
// because the text is moved into the status.
Status Refuse(const char* prefix, StatusCode code, std::string text) {
  spdlog::error("{}{}", prefix, text);
  return Status(code, std::move(text));
}

// Same as Refuse but logged as a warning, used mostly for ids that name nothing.
Status Warn(const char* prefix, StatusCode code, std::string text) {
  spdlog::warn("{}{}", prefix, text);
  return Status(code, std::move(text));
}

std::string VdName(int32_t dg_id, int32_t vd_id) {
  return fmt::format("DG{}/VD{}", dg_id, vd_id);
}

// Gives the cache reference in the form the configuration stores: the key of the cache drive, or
// -1 for none. It reads the live pointer, so its result depends on whether cache_child has been
// set or cleared yet.
int32_t CacheKeyOf(const TolvaVirtualDrive& vd) {
  const TolvaVirtualDrive* cache = vd.cache_child();
  return cache ? VirtualDriveKey(cache->dg_id(), cache->vd_id()) : -1;
}

}  // namespace

TolvaDriveGroup* VirtualDriveOperations::FindGroup(int32_t dg_id) {
  auto& groups = service_.group_map();
  auto it = groups.find(dg_id);
  return it == groups.end() ? nullptr : it->second.get();
}

// Without an event database the event is dropped silently; the operation it reports has already
// succeeded and is not affected.
void VirtualDriveOperations::RecordEvent(uint64_t code, int32_t dg_id, int32_t vd_id) {
  TolvaEventDB* events = service_.event_db();
  if (events == nullptr) return;
  events->InsertEvent(code, {{"dg_id", std::to_string(dg_id)}, {"vd_id", std::to_string(vd_id)}});
}

// The order is: check the request, add the configuration record, build the drive in the group,
// save, register the arrival actions, start the kernel, record the event. Failures up to the save
// leave no drive in the group. A failed start is not reported, and the call still succeeds.
Status VirtualDriveOperations::VirtualDriveCreate(const tvapi::VirtualDriveCreateRequest& request,
                                                  tvapi::VirtualDriveCreateReply* reply,
                                                  bool force_clean) {
  constexpr char kPrefix[] = "CreateVD: ";
  const int32_t dg_id = request.dg_id();
  TolvaDriveGroup* group = FindGroup(dg_id);
  if (group == nullptr) {
    return Refuse(kPrefix, StatusCode::kNotFound, fmt::format("DG{} not found", dg_id));
  }
  if (group->virtual_drives().size() >= kMaxVirtualDrives) {
    return Refuse(kPrefix, StatusCode::kResourceExhausted,
                  fmt::format("DG{}: Exceed max VD number {}", dg_id, kMaxVirtualDrives));
  }
  const uint64_t free_blocks = group->free_block_num();
  uint64_t blocks = 0;
  // `all_size` wins over `size`. A given size is in bytes and align_vd_size turns it into blocks
  // of whole stripes. A size of 0 without `all_size` leaves `blocks` at 0 and is refused below.
  if (request.all_size()) {
    blocks = free_blocks;
  } else if (request.size() != 0 && request.size() <= kLargestAlignable) {
    blocks = group->align_vd_size(request.size());
  } else if (request.size() != 0) {
    // Too large to align, so the largest block count stands in for it and the request ends in the
    // ordinary refusal for lack of space.
    blocks = std::numeric_limits<uint64_t>::max();
  }
  // Reached when the group is full and `all_size` is set, or when the request names no size.
  if (blocks == 0) {
    return Refuse(kPrefix, StatusCode::kResourceExhausted,
                  fmt::format("DG{}: No enough size, free = 0", dg_id));
  }
  // The comparison is in blocks, but the message speaks in bytes: 100 free blocks are shown as
  // 409600. The needed size is the one requested, before rounding up.
  if (blocks > free_blocks) {
    return Refuse(kPrefix, StatusCode::kResourceExhausted,
                  fmt::format("DG{}: No enough size, free = {}, need = {}", dg_id,
                              free_blocks * kBlockBytes, request.size()));
  }

  TolvaConfig& config = service_.config();
  // Must be taken before the record is added, because the save below is given it as the state
  // before the change.
  const ConfigSnapshot before(config);
  // The request carries no drive id; it is read back from the new record. The callback lets the
  // group supply the identity for that id and block count.
  tvapi::VirtualDriveConfig* record = config.AddVirtualDrive(
      dg_id,
      [group](int32_t vd_id, uint64_t block_num) {
        return group->make_vd_identity(vd_id, block_num);
      },
      group->used_block_num(), blocks);
  if (record == nullptr) {
    spdlog::error("{}DG{} has no configuration record", kPrefix, dg_id);
    return Status(StatusCode::kInternal, "");
  }
  // The record belongs to the configuration, which the following calls may change. The copy keeps
  // the id and uuid usable for the reply.
  const tvapi::VirtualDriveConfig copy = *record;
  const int32_t vd_id = copy.vd_id();
  TolvaVirtualDrive* vd = group->create_vd(copy);
  // No save has run yet, so taking the record out again is all the undoing needed.
  if (vd == nullptr) {
    config.RemoveVirtualDrive(dg_id, vd_id);
    return Status(StatusCode::kInternal, "");
  }

  // Saved before its disk is shown: a drive that only memory holds would be
  // gone after the next start, and with it all that was written to it.
  if (service_.save_config_and_notify(before) < 0) {
    group->delete_vd(vd_id);
    return Refuse(kPrefix, StatusCode::kInternal, kConfigNotSavedText);
  }
  // Registered before the start, because starting the drive can make its disk appear and the
  // actions must be in place by then.
  service_.SetArrivalActions(dg_id, vd_id, /*write_back=*/true, force_clean);
  // A failed kernel start leaves the drive configured; the next relaunch of
  // the GPU pass starts it. Its disk, should it arrive later, is not cleaned.
  if (vd->start() < 0) service_.ClearCleanOnArrival(dg_id, vd_id);
  reply->set_vd_id(vd_id);
  reply->set_vd_uuid(copy.uuid());
  RecordEvent(kEventVdCreated, dg_id, vd_id);
  return Status();
}

// Runs the same creation for the extended reply type. After a refusal `created` is still empty, so
// the ids go out as defaults and only the status tells the outcome.
Status VirtualDriveOperations::VirtualDriveCreate(const tvapi::VirtualDriveCreateRequest& request,
                                                  tvapi::ExtendedVirtualDriveCreateReply* reply,
                                                  bool force_clean) {
  tvapi::VirtualDriveCreateReply created;
  Status status = VirtualDriveCreate(request, &created, force_clean);
  reply->set_vd_id(created.vd_id());
  reply->set_vd_uuid(created.vd_uuid());
  return status;
}

// Only a missing group fails the whole call. Problems with single drives are listed in
// `failed_vds` while the others are still processed, so a caller must read that list even when the
// status is OK.
Status VirtualDriveOperations::VirtualDriveDelete(const tvapi::VirtualDriveDeleteRequest& request,
                                                  tvapi::VirtualDriveDeleteReply* reply) {
  constexpr char kPrefix[] = "DeleteVD: ";
  const int32_t dg_id = static_cast<int32_t>(request.dg_id());
  TolvaDriveGroup* group = FindGroup(dg_id);
  if (group == nullptr) {
    return Warn(kPrefix, StatusCode::kNotFound, fmt::format("DG{} not found", dg_id));
  }
  auto refuse = [&](uint32_t id, StatusCode code, std::string text) {
    spdlog::warn("{}{}", kPrefix, text);
    tvapi::FailedIDStatus* failed = reply->add_failed_vds();
    failed->set_id(id);
    failed->set_code(static_cast<uint32_t>(code));
    failed->set_error_message(std::move(text));
  };
  // Ids are handled in request order and the last id is read afresh each time. In a group with VD0
  // to VD2, the request [2, 1] deletes both, while [1, 2] refuses VD1 and then deletes VD2.
  for (uint32_t id : request.vd_ids()) {
    const int32_t vd_id = static_cast<int32_t>(id);
    TolvaVirtualDrive* vd = group->find_vd(vd_id);
    if (vd == nullptr) {
      refuse(id, StatusCode::kNotFound, fmt::format("VD{} not found in DG{}", id, dg_id));
      continue;
    }
    // A drive that serves as a cache holds data of its owner, so it cannot go until the pairing is
    // removed. `force` does not override this or the last-drive rule.
    auto owner = service_.cache_owners().find(VirtualDriveKey(dg_id, vd_id));
    if (owner != service_.cache_owners().end()) {
      refuse(id, StatusCode::kFailedPrecondition,
             fmt::format("{} is a cache VD for {}", VdName(dg_id, vd_id),
                         VdName(owner->second->dg_id(), owner->second->vd_id())));
      continue;
    }
    if (vd_id != group->last_vd_id()) {
      refuse(id, StatusCode::kFailedPrecondition,
             fmt::format("Need to delete from last VD{}", group->last_vd_id()));
      continue;
    }
    // `force` skips the busy check and nothing else.
    if (!request.force() && group->check_vd(vd_id) < 0) {
      refuse(id, StatusCode::kFailedPrecondition, fmt::format("VD{} is busy", id));
      continue;
    }
    if (!DeleteOne(*group, vd_id)) refuse(id, StatusCode::kInternal, kConfigNotSavedText);
  }
  return Status();
}

// The id must exist in the group, since the lookup below is dereferenced unchecked; the caller has
// verified it. False means the save failed before the drive was touched.
bool VirtualDriveOperations::DeleteOne(TolvaDriveGroup& group, int32_t vd_id) {
  const int32_t dg_id = group.dg_id();
  // The drive leaves the saved configuration before it leaves Windows and
  // the kernel: when that save fails it stays whole.
  const ConfigSnapshot before(service_.config());
  service_.config().RemoveVirtualDrive(dg_id, vd_id);
  if (service_.save_config_and_notify(before) < 0) return false;
  TolvaVirtualDrive& vd = *group.find_vd(vd_id);
  // The cached data belongs to a drive that is going away, so the cache comes off without a flush.
  // The links must be cleared before delete_vd, or the cache drive and `cache_owners` would keep
  // pointers to a deleted object.
  if (TolvaVirtualDrive* cache = vd.cache_child()) {
    if (!is_dg_state_online(cache->get_state())) cache->stop();
    vd.remove_stripe_cache(/*wait=*/false);
    vd.set_cache_child(nullptr);
    service_.caches().erase(VirtualDriveKey(dg_id, vd_id));
    cache->set_cache_parent(nullptr);
    service_.cache_owners().erase(VirtualDriveKey(cache->dg_id(), cache->vd_id()));
  }
  // Windows lets go of the disk before the kernel takes it away.
  set_disk_attributes(vd.get_disk_path(), /*set=*/true);
  group.stop_vd(vd_id);
  vd.cleanup();
  // `vd` refers to an object inside the group and must not be used after this call; the steps
  // below need only the ids.
  group.delete_vd(vd_id);
  // The id is free again: a virtual drive created under it later must not
  // inherit this one's arrival actions.
  service_.ClearArrivalActions(dg_id, vd_id);
  RecordEvent(kEventVdDeleted, dg_id, vd_id);
  return true;
}

// The one editable attribute is "stripecache". The value "none" removes the cache; any other value
// is taken as the disk path of the drive to use as cache. `force` matters only for removal.
Status VirtualDriveOperations::VirtualDriveEdit(const tvapi::VirtualDriveEditRequest& request,
                                                tvapi::VirtualDriveEditReply* reply) {
  constexpr char kPrefix[] = "EditVD: ";
  const int32_t dg_id = request.dg_id();
  TolvaDriveGroup* group = FindGroup(dg_id);
  if (group == nullptr) {
    return Warn(kPrefix, StatusCode::kNotFound, fmt::format("DG{} not found", dg_id));
  }
  TolvaVirtualDrive* vd = group->find_vd(request.vd_id());
  if (vd == nullptr) {
    return Warn(kPrefix, StatusCode::kNotFound,
                fmt::format("{} not found", VdName(dg_id, request.vd_id())));
  }
  if (request.attr() != "stripecache") {
    return Refuse("Edit VD: ", StatusCode::kInvalidArgument,
                  "Unknown VD attribute " + request.attr());
  }
  if (request.value() == "none") return RemoveStripeCache(*vd, request.force());
  return AddStripeCache(*group, *vd, request.value());
}

// With `force` the cache is dropped without a flush, so data not yet written back may be lost.
// Without it, an attached cache is flushed first and removed only when that succeeds. On failure
// the links in memory stay as they were.
Status VirtualDriveOperations::RemoveStripeCache(TolvaVirtualDrive& vd, bool force) {
  constexpr char kPrefix[] = "EditVD: ";
  TolvaVirtualDrive* cache = vd.cache_child();
  if (cache == nullptr) {
    return Refuse(kPrefix, StatusCode::kNotFound, "No stripe cache configured");
  }
  // The pairing leaves the saved configuration first: a save that fails
  // leaves the cache in place. Should the cache then not come off, the
  // pairing is saved back.
  TolvaConfig& config = service_.config();
  const ConfigSnapshot before(config);
  config.UpdateVirtualDriveCache(vd.dg_id(), vd.vd_id(), -1, vd.exported());
  if (service_.save_config_and_notify(before) < 0) return ConfigNotSaved();
  // Works because cache_child is cleared only after a successful removal: until then CacheKeyOf
  // still yields the cache's key. It takes its own snapshot, since the configuration by now holds
  // the unpaired state.
  auto keep_pairing = [&] {
    const ConfigSnapshot unpaired(config);
    config.UpdateVirtualDriveCache(vd.dg_id(), vd.vd_id(), CacheKeyOf(vd), vd.exported());
    service_.save_config_and_notify(unpaired);
  };
  int rc = 0;
  double fraction = 0;
  // A pairing that was never attached (as on a platform without the
  // mapping program) has cached nothing: there is nothing to flush.
  if (force || !vd.cache_attached()) {
    rc = vd.remove_stripe_cache(/*wait=*/false);
  } else {
    // The flush comes first and the removal waits. A result of -11 from the removal means that
    // data is still unflushed, and the progress is fetched for the message: a fraction of 0.5
    // reads as 50%.
    rc = vd.flush_stripe_cache();
    if (rc == 0) {
      rc = vd.remove_stripe_cache(/*wait=*/true);
      if (rc == -11) vd.flush_progress(&fraction);
    }
  }
  // Runs for any failure, before the returns below, so that the saved configuration again names
  // the cache still in use.
  if (rc < 0) keep_pairing();
  if (rc == -11) {
    return Refuse(kPrefix, StatusCode::kInternal,
                  fmt::format("Cached data have not been completely flushed: {}%", fraction * 100));
  }
  if (rc < 0) return Refuse(kPrefix, StatusCode::kInternal, "Failed to remove stripe cache");

  // The cache is off, so all four links go. `cache` was fetched at the top because
  // vd.cache_child() is null after the next step.
  const int32_t key = VirtualDriveKey(vd.dg_id(), vd.vd_id());
  vd.set_cache_child(nullptr);
  service_.caches().erase(key);
  cache->set_cache_parent(nullptr);
  service_.cache_owners().erase(VirtualDriveKey(cache->dg_id(), cache->vd_id()));
  return Status();
}

// Checks the owner first, then finds and checks the cache drive, and attaches only when all checks
// pass. Unlike removal, the cache is attached before the save, so a failed save has to detach it
// again.
Status VirtualDriveOperations::AddStripeCache(TolvaDriveGroup& group, TolvaVirtualDrive& vd,
                                              const std::string& value) {
  constexpr char kPrefix[] = "EditVD: ";
  const std::string name = VdName(group.dg_id(), vd.vd_id());
  const int32_t state = vd.get_state();
  if (!is_dg_state_online(state)) {
    return Refuse(kPrefix, StatusCode::kFailedPrecondition,
                  name + " not in active state: " + dg_state_to_string(state));
  }
  if (vd.cache_child() != nullptr) {
    return Refuse(kPrefix, StatusCode::kFailedPrecondition,
                  name + " has configured stripe-cache already");
  }
  if (vd.exported()) {
    return Refuse(kPrefix, StatusCode::kFailedPrecondition,
                  name + " can not configure stripe-cache that is already exported.");
  }

  // The last matching drive group's virtual drive becomes the candidate.
  TolvaVirtualDrive* candidate = nullptr;
  // A match ends only the inner loop, so a later group can replace the candidate. An exported
  // match or the drive itself ends the search at once, even if an earlier group gave a candidate.
  for (auto& [id, other_group] : service_.group_map()) {
    for (auto& [other_id, other] : other_group->virtual_drives()) {
      if (other.get_disk_path() != value) continue;
      if (other.exported()) {
        return Warn(kPrefix, StatusCode::kFailedPrecondition,
                    value + " can not configure stripe-cache that is already exported.");
      }
      if (&other == &vd) {
        return Refuse("Edit VD: ", StatusCode::kFailedPrecondition,
                      "Cannot add self as the stripe cache");
      }
      candidate = &other;
      break;
    }
  }
  if (candidate == nullptr) {
    return Refuse("Edit VD: ", StatusCode::kFailedPrecondition,
                  "Failed to find the corresponding VD of " + value);
  }
  // A cache serves one owner at a time; the maps and the parent pointer have room for no more.
  if (const TolvaVirtualDrive* owner = candidate->cache_parent()) {
    return Refuse(kPrefix, StatusCode::kFailedPrecondition,
                  value + " has already been set as the strip-cache for " +
                      VdName(owner->dg_id(), owner->vd_id()));
  }
  const int32_t candidate_state = candidate->get_state();
  if (!is_dg_state_online(candidate_state)) {
    return Refuse("Edit VD: ", StatusCode::kFailedPrecondition,
                  VdName(candidate->dg_id(), candidate->vd_id()) +
                      " is not in active state: " + dg_state_to_string(candidate_state));
  }
  uint64_t size = 0;
  int rc = get_device_size(value, &size);
  if (rc < 0) {
    // Kept at once, because building the message may call functions that change errno.
    const int error = errno;
    return Refuse(kPrefix, StatusCode::kFailedPrecondition,
                  "Failed to open " + value + ": " + std::strerror(error));
  }
  // Exactly 1073741824 bytes is accepted; one byte less is refused.
  if (size < kMinStripeCacheBytes) {
    return Refuse(kPrefix, StatusCode::kFailedPrecondition,
                  "sripe cache cannot be smaller than 1 GiB");
  }
  if (value.size() < 8 || value.find("/dev/tvd") == std::string::npos) {
    return Refuse(kPrefix, StatusCode::kFailedPrecondition,
                  value + " is not a TOLVA virtual drive");
  }

  // Taken while the configuration still shows the drive without a cache.
  const ConfigSnapshot before(service_.config());
  // setup_stripe_cache is not told which drive to use, so the child must be set first, and reset
  // if the setup fails.
  vd.set_cache_child(candidate);
  if (vd.setup_stripe_cache(/*clear=*/true) < 0) {
    vd.set_cache_child(nullptr);
    return Refuse(kPrefix, StatusCode::kInternal, "Failed to add stripe cache");
  }
  candidate->set_cache_parent(&vd);
  // The maps run in opposite directions. If DG2/VD0 caches DG0/VD1, `cache_owners` maps the key of
  // DG2/VD0 to DG0/VD1, and `caches` maps the key of DG0/VD1 to DG2/VD0. Deletion relies on the
  // first to refuse a drive in use as a cache.
  service_.cache_owners()[VirtualDriveKey(candidate->dg_id(), candidate->vd_id())] = &vd;
  service_.caches()[VirtualDriveKey(vd.dg_id(), vd.vd_id())] = candidate;
  service_.config().UpdateVirtualDriveCache(vd.dg_id(), vd.vd_id(), CacheKeyOf(vd), vd.exported());
  // Undoes the attachment and all four links, so memory does not show a pairing that the saved
  // configuration lacks.
  if (service_.save_config_and_notify(before) < 0) {
    vd.remove_stripe_cache(/*wait=*/false);
    vd.set_cache_child(nullptr);
    candidate->set_cache_parent(nullptr);
    service_.cache_owners().erase(VirtualDriveKey(candidate->dg_id(), candidate->vd_id()));
    service_.caches().erase(VirtualDriveKey(vd.dg_id(), vd.vd_id()));
    return ConfigNotSaved();
  }
  return Status();
}

// An empty id list means no filter on that level, and `all` overrides both lists. Groups {1} with
// drives {0, 2} yields VD0 and VD2 of DG1. Unknown ids match nothing and are not reported;
// repeated ids collapse in the sets, so a drive appears once.
Status VirtualDriveOperations::VirtualDriveList(const tvapi::VirtualDriveListRequest& request,
                                                tvapi::VirtualDriveListReply* reply) {
  const std::set<int32_t> dg_ids(request.dg_ids().begin(), request.dg_ids().end());
  const std::set<int32_t> vd_ids(request.vd_ids().begin(), request.vd_ids().end());
  const bool all_groups = request.all() || dg_ids.empty();
  const bool all_drives = request.all() || vd_ids.empty();
  for (auto& [dg_id, group] : service_.group_map()) {
    if (!all_groups && !dg_ids.count(dg_id)) continue;
    for (auto& [vd_id, vd] : group->virtual_drives()) {
      if (!all_drives && !vd_ids.count(vd_id)) continue;
      tvapi::VirtualDriveAbstract* entry = reply->add_virtual_drives();
      entry->set_dg_id(dg_id);
      entry->set_vd_id(vd_id);
      entry->set_block_num(vd.block_num());
      entry->set_state(static_cast<tvapi::DriveGroupState>(vd.get_state()));
      entry->set_uuid(vd.uuid());
      entry->set_dev_path(vd.get_cache_description(/*with_path=*/false));
      entry->set_exported(vd.exported());
    }
  }
  return Status();
}

Status VirtualDriveOperations::VirtualDriveListID(const tvapi::VirtualDriveListIDRequest& request,
                                                  tvapi::VirtualDriveListIDReply* reply) {
  TolvaDriveGroup* group = FindGroup(static_cast<int32_t>(request.dg_id()));
  // An unknown group gives an empty list and success, unlike VirtualDriveDescribe, which reports
  // it as not found.
  if (group == nullptr) return Status();
  for (auto& [vd_id, vd] : group->virtual_drives()) reply->add_vd_ids(static_cast<uint32_t>(vd_id));
  return Status();
}

Status VirtualDriveOperations::VirtualDriveDescribe(
    const tvapi::VirtualDriveDescribeRequest& request, tvapi::VirtualDriveDescribeReply* reply) {
  constexpr char kPrefix[] = "VirtualDriveDescribe: ";
  const int32_t dg_id = request.dg_id();
  TolvaDriveGroup* group = FindGroup(dg_id);
  if (group == nullptr) {
    return Warn(kPrefix, StatusCode::kNotFound, fmt::format("DG{} not found", dg_id));
  }
  tvapi::VirtualDriveInfo* info = reply->mutable_virtual_drive();
  // The ids are filled in before the drive is looked up, so a reply for a missing drive still
  // carries the ids asked for.
  info->set_dg_id(dg_id);
  info->set_vd_id(request.vd_id());
  TolvaVirtualDrive* vd = group->find_vd(request.vd_id());
  if (vd == nullptr) {
    return Warn(kPrefix, StatusCode::kNotFound,
                fmt::format("{} not found", VdName(dg_id, request.vd_id())));
  }
  info->set_uuid(vd->uuid());
  info->set_block_num(vd->block_num());
  info->set_state(static_cast<tvapi::DriveGroupState>(vd->get_state()));
  info->set_model(vd->model());
  info->set_nqn(vd->nqn());
  info->set_dev_path(vd->get_cache_description(/*with_path=*/false));
  return Status();
}

}  // namespace tolva
