// Upgrades of a configuration written by an older configuration version or an
// older software version. Each step only runs when its condition holds, in
// order, so a version-0 configuration passes through every step.

#include <map>
#include <string>

#include <spdlog/spdlog.h>

#include "common/version.h"
#include "engine/host/config_store.h"
#include "engine/host/object_uuid.h"

namespace tolva {
namespace {

using VirtualDrives = google::protobuf::Map<int32_t, tvapi::VirtualDriveConfig>;

// Calls `fn` for the group's virtual drives with ids 0..size-1, the numbering
// older versions used; false if an id in that range has no drive.
template <typename Fn>
bool ForEachVirtualDriveById(VirtualDrives* drives, Fn fn) {
  const int32_t count = static_cast<int32_t>(drives->size());
  for (int32_t id = 0; id < count; ++id) {
    auto vd = drives->find(id);
    if (vd == drives->end()) {
      spdlog::error("VD{} missing from a group of {} virtual drives", id, count);
      return false;
    }
    fn(&vd->second);
  }
  return true;
}

// Version 0 kept no offsets: the drives lie back to back from 0.
bool PlaceVirtualDrivesBackToBack(tvapi::TolvaConfig* config) {
  for (auto& [dg_id, group] : *config->mutable_dg_map()) {
    uint64_t offset = 0;
    bool ok = ForEachVirtualDriveById(group.mutable_virtual_drives_map(),
                                      [&offset](tvapi::VirtualDriveConfig* vd) {
                                        vd->set_block_offset(offset);
                                        offset += vd->block_num();
                                      });
    if (!ok) return false;
  }
  return true;
}

// Before version 2 there were no stripe caches and no configuration uuid.
bool ClearCachePartners(tvapi::TolvaConfig* config) {
  for (auto& [dg_id, group] : *config->mutable_dg_map()) {
    bool ok =
        ForEachVirtualDriveById(group.mutable_virtual_drives_map(),
                                [](tvapi::VirtualDriveConfig* vd) { vd->set_cache_dg_vd_id(-1); });
    if (!ok) return false;
  }
  config->set_uuid_low(NewRandomId());
  config->set_uuid_high(NewRandomId());
  return true;
}

// Before version 3 drives were keyed by guid; the records move to the id-keyed
// table as NVMe PCI drives without an on-drive copy.
bool MoveDrivesToIdTable(tvapi::TolvaConfig* config) {
  for (const auto& [pd_id, guid] : config->pd_id_map()) {
    auto legacy = config->pd_map().find(guid);
    if (legacy == config->pd_map().end()) {
      spdlog::error("PD{}: legacy record of {} missing", pd_id, guid);
      return false;
    }
    tvapi::PhysicalDriveConfig record = legacy->second;
    record.set_flags(record.flags() | tvapi::PDF_NO_METADATA);
    record.set_pd_type(tvapi::PDT_NVME_PCI);
    record.set_timeout_ms(120000);
    record.set_guid(guid);
    // Moved, not copied: the record holds the drive's key in the clear.
    (*config->mutable_pd_map_v3())[pd_id] = std::move(record);
  }
  for (auto& [dg_id, group] : *config->mutable_dg_map()) {
    bool background = (group.flags() & tvapi::DGF_INIT) != 0 && group.sync_pos() != 0;
    group.set_init_type(background ? tvapi::DGIT_BACKGROUND : tvapi::DGIT_DEFAULT);
  }
  return true;
}

// Version 4 gives every object a uuid.
void GiveObjectsUuids(tvapi::TolvaConfig* config) {
  for (auto& [pd_id, record] : *config->mutable_pd_map_v3()) {
    record.set_uuid(NewObjectUuid(kUuidTypePhysicalDrive));
  }
  for (auto& [dg_id, group] : *config->mutable_dg_map()) {
    group.set_uuid(NewObjectUuid(kUuidTypeDriveGroup));
    for (auto& [vd_id, vd] : *group.mutable_virtual_drives_map()) {
      vd.set_uuid(NewObjectUuid(kUuidTypeVirtualDrive));
    }
  }
}

// A member's record: the legacy guid-keyed one, else the id-keyed one of the
// same guid (a group written after the move has no legacy record).
const tvapi::PhysicalDriveConfig* FindMemberRecord(const tvapi::TolvaConfig& config,
                                                   const std::string& guid) {
  auto legacy = config.pd_map().find(guid);
  if (legacy != config.pd_map().end()) return &legacy->second;
  for (const auto& [pd_id, record] : config.pd_map_v3()) {
    if (record.guid() == guid) return &record;
  }
  return nullptr;
}

}  // namespace

bool TolvaConfig::UpgradeConfig(tvapi::TolvaConfig* config) {
  const uint32_t version = config->config_ver();
  if (version == 0 && !PlaceVirtualDrivesBackToBack(config)) return false;
  if (version < 2 && !ClearCachePartners(config)) return false;
  if (version < 3 && !MoveDrivesToIdTable(config)) return false;
  if (version < 4) GiveObjectsUuids(config);
  return true;
}

bool TolvaConfig::UpgradeRunningVersion(
    tvapi::TolvaConfig* config, const std::function<bool(const std::string&)>& nvme_present) {
  if (config->tolva_ver() > EncodeVersion(1, 2, 2, 65535)) return true;
  constexpr uint32_t kSkip = tvapi::DGF_INCONSISTENT | tvapi::DGF_RESCUE | tvapi::DGF_ZERO_INIT;
  constexpr uint32_t kBadMember = tvapi::PDF_ERROR | tvapi::PDF_DISABLED | tvapi::PDF_DEGRADED;
  for (auto& [dg_id, group] : *config->mutable_dg_map()) {
    if (group.mode() == tvapi::DGM_RAID0 || (group.flags() & kSkip) != 0) continue;
    if ((group.flags() & (tvapi::DGF_INIT | tvapi::DGF_RESYNC)) != 0) {
      group.set_sync_pos(0);  // the initialisation or resync starts again
      continue;
    }
    // Older software could leave parity stale on a healthy group: have it
    // resynchronised when every member is sound and present.
    bool all_sound = true;
    const std::map<int32_t, std::string> members(group.physical_drives_map().begin(),
                                                 group.physical_drives_map().end());
    for (const auto& [position, guid] : members) {
      const tvapi::PhysicalDriveConfig* record = FindMemberRecord(*config, guid);
      if (record == nullptr) {
        spdlog::error("DG{}: no record of member {}", dg_id, guid);
        return false;
      }
      if ((record->flags() & kBadMember) != 0) {
        all_sound = false;
        break;
      }
      if (!nvme_present || !nvme_present(guid)) {
        spdlog::warn("Not found guid: {}", guid);
        all_sound = false;
        break;
      }
    }
    if (all_sound) group.set_flags(group.flags() | tvapi::DGF_DIRTY);
  }
  return true;
}

}  // namespace tolva
