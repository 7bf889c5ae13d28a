// Which drives are hot spares, kept for replacing a failed member: a spare
// serves either the drive groups it names or, as group -1, every group
// without a spare of its own. Three ordered maps kept in step; every spare
// carries PDF_HOTSPARE. No lock: callers hold the service mutex.

#ifndef TOLVA_ENGINE_RAID_HOTSPARE_POOL_H_
#define TOLVA_ENGINE_RAID_HOTSPARE_POOL_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <google/protobuf/map.h>

#include "engine/raid/physical_drive.h"
#include "tolvaapi_private.pb.h"

namespace tolva {

inline constexpr int32_t kGlobalSpares = -1;

class HotsparePool {
 public:
  using DriveTable = std::map<std::string, std::shared_ptr<TolvaPhysicalDrive>>;
  using StoredSpares = google::protobuf::Map<int32_t, tvapi::HotsparePDs>;

  // Builds the pool from the stored map at start-up. A guid that names no
  // drive of `drives` is logged and skipped.
  void load_hotspares(const StoredSpares& stored, const DriveTable& drives);
  // `drive` becomes a spare of `groups` (kGlobalSpares for every group).
  void add_hotspare(const std::shared_ptr<TolvaPhysicalDrive>& drive,
                    const std::set<int32_t>& groups);
  // Takes the drive out of the pool for all its groups; an unknown guid is ignored.
  void remove_pd(const std::string& guid);
  // Drops the group; a dedicated spare left with no group is a spare no more.
  void remove_dg(int32_t dg_id);
  // 0 with the groups of a spare, -2 when the guid is no spare.
  int get_hotspare_dgs(const std::string& guid, std::set<int32_t>* groups) const;
  // 0 with the spares that may replace a member of `dg_id` needing
  // `required_sectors`: the group's own spares when it has any, else the
  // global ones. -2 when there is none.
  int get_hotspare_candidates(int32_t dg_id, uint64_t required_sectors,
                              std::set<std::string>* candidates) const;
  // Writes the spares by group, empty groups included, into `stored`.
  void save(StoredSpares* stored) const;

 private:
  std::map<std::string, std::shared_ptr<TolvaPhysicalDrive>> spares_;
  std::map<std::string, std::set<int32_t>> dgs_by_spare_;
  std::map<int32_t, std::set<std::string>> spares_by_dg_;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_RAID_HOTSPARE_POOL_H_
