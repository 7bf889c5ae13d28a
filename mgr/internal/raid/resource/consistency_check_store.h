// The engine's consistency-check state: one row, not a map. Unlike the keyed stores it
// announces its own change (after unlocking), and never its marks.
#ifndef TOLVA_MGR_INTERNAL_RAID_RESOURCE_CONSISTENCY_CHECK_STORE_H_
#define TOLVA_MGR_INTERNAL_RAID_RESOURCE_CONSISTENCY_CHECK_STORE_H_

#include <memory>
#include <mutex>

#include "mgr/internal/entity/consistency_check.h"
#include "mgr/internal/notifier/notifier.h"
#include "mgr/internal/quorvex/managed_resources.h"
#include "mgr/internal/raid/resource/entity_row.h"

namespace tolvamgr::raid::resource {

// Both task maps are always present, if only empty, so the result differs from the empty
// record of a new or disposed store and the first update after either counts as a change.
entity::ConsistencyCheckDetailRef parseConsistencyCheck(const quorvex::ConsistencyCheckInfo& info);

class ConsistencyCheckStore {
 public:
  explicit ConsistencyCheckStore(notifier::Notifier& notifier);

  // A copy with the busy flag and update time attached; never fails.
  entity::ConsistencyCheckDetailRef Get() const;
  // Whether the state changed; a change is also announced here.
  bool Update(const quorvex::ConsistencyCheckInfo& info);
  common::Error MarkBusy();
  common::Error UnmarkBusy();
  // A fresh empty row: any mark is dropped.
  void Dispose();

 private:
  using Row = EntityRow<entity::ConsistencyCheckDetailRef>;
  static std::shared_ptr<Row> EmptyRow();

  notifier::Notifier* notifier_;
  std::shared_ptr<Row> data_;
  mutable std::mutex mu_;
};

}  // namespace tolvamgr::raid::resource

#endif  // TOLVA_MGR_INTERNAL_RAID_RESOURCE_CONSISTENCY_CHECK_STORE_H_
