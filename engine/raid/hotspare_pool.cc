/*
 * Keeps three maps that must agree: drives by guid, groups by guid and guids by group. Changes go
 * through all of them and set or clear PDF_HOTSPARE on the drive to match. load_hotspares fills
 * the pool and save writes the guids by group back. The candidate search picks one group's set
 * first and then filters it by flag and size.
 */
#include "engine/raid/hotspare_pool.h"

#include <spdlog/spdlog.h>

#include "engine/raid/enum_text.h"

namespace tolva {

void HotsparePool::load_hotspares(const StoredSpares& stored, const DriveTable& drives) {
  // The stored map has no order of its own; the groups are taken ascending.
  std::map<int32_t, const tvapi::HotsparePDs*> ordered;
  for (const auto& [dg, pds] : stored) ordered[dg] = &pds;
  for (const auto& [dg, pds] : ordered) {
    // The bare index creates the group's entry even when none of its guids is known, so save
    // writes the group out again.
    spares_by_dg_[dg];
    for (const std::string& guid : pds->pd_guids()) {
      auto drive = drives.find(guid);
      if (drive == drives.end() || !drive->second) {
        spdlog::warn("Unknown hotspare for dg {}: {}", dg, guid);
        continue;
      }
      spdlog::debug("hotpare for dg {}: {}", dg, guid);
      spares_by_dg_[dg].insert(guid);
      dgs_by_spare_[guid].insert(dg);
      spares_[guid] = drive->second;
    }
  }
  for (const auto& [guid, drive] : spares_) drive->add_flags(tvapi::PDF_HOTSPARE);
}

void HotsparePool::add_hotspare(const std::shared_ptr<TolvaPhysicalDrive>& drive,
                                const std::set<int32_t>& groups) {
  if (!drive || groups.empty()) return;
  const std::string& guid = drive->guid();
  dgs_by_spare_[guid].insert(groups.begin(), groups.end());
  for (int32_t dg : groups) spares_by_dg_[dg].insert(guid);
  spares_[guid] = drive;
  drive->add_flags(tvapi::PDF_HOTSPARE);
}

void HotsparePool::remove_pd(const std::string& guid) {
  auto spare = spares_.find(guid);
  if (spare == spares_.end()) return;
  // The group entries stay, perhaps empty; get_hotspare_candidates treats an empty one like a
  // missing one and turns to the global spares.
  for (int32_t dg : dgs_by_spare_[guid]) spares_by_dg_[dg].erase(guid);
  dgs_by_spare_.erase(guid);
  // This copy keeps the drive alive past the erase, for clear_flags below.
  std::shared_ptr<TolvaPhysicalDrive> drive = spare->second;
  spares_.erase(spare);
  drive->clear_flags(tvapi::PDF_HOTSPARE);
}

void HotsparePool::remove_dg(int32_t dg_id) {
  auto entry = spares_by_dg_.find(dg_id);
  if (entry == spares_by_dg_.end()) return;
  for (const std::string& guid : entry->second) {
    auto groups = dgs_by_spare_.find(guid);
    if (groups == dgs_by_spare_.end()) continue;
    groups->second.erase(dg_id);
    // A spare that still serves another group keeps its flag: with groups {1, 2}, removing 1
    // leaves {2}, and removing 2 later ends it as a spare.
    if (!groups->second.empty()) continue;
    dgs_by_spare_.erase(groups);
    auto spare = spares_.find(guid);
    if (spare == spares_.end()) continue;
    std::shared_ptr<TolvaPhysicalDrive> drive = spare->second;
    spares_.erase(spare);
    drive->clear_flags(tvapi::PDF_HOTSPARE);
  }
  // The loop walks this entry's set, so the entry can only go after it.
  spares_by_dg_.erase(entry);
}

int HotsparePool::get_hotspare_dgs(const std::string& guid, std::set<int32_t>* groups) const {
  auto entry = dgs_by_spare_.find(guid);
  if (entry == dgs_by_spare_.end()) return -2;
  *groups = entry->second;
  return 0;
}

int HotsparePool::get_hotspare_candidates(int32_t dg_id, uint64_t required_sectors,
                                          std::set<std::string>* candidates) const {
  auto entry = spares_by_dg_.find(dg_id);
  // The set is chosen before sizes are looked at. If group 3 has one spare of 1000 sectors and
  // 2000 are required, the result is -2 even when a global spare would fit.
  if (entry == spares_by_dg_.end() || entry->second.empty()) {
    entry = spares_by_dg_.find(kGlobalSpares);
  }
  if (entry == spares_by_dg_.end()) return -2;
  candidates->clear();
  for (const std::string& guid : entry->second) {
    auto spare = spares_.find(guid);
    if (spare == spares_.end()) continue;  // a guid without a drive is no candidate
    const TolvaPhysicalDrive& drive = *spare->second;
    spdlog::debug("hotspare {}: state {} sects {} required {}", guid,
                  pd_state_to_string(drive.state()), drive.usable_sectors(), required_sectors);
    if ((drive.flags() & tvapi::PDF_HOTSPARE) && drive.usable_sectors() >= required_sectors) {
      candidates->insert(guid);
    }
  }
  return candidates->empty() ? -2 : 0;
}

void HotsparePool::save(StoredSpares* stored) const {
  stored->clear();
  for (const auto& [dg, guids] : spares_by_dg_) {
    tvapi::HotsparePDs& pds = (*stored)[dg];
    for (const std::string& guid : guids) pds.add_pd_guids(guid);
  }
}

}  // namespace tolva
