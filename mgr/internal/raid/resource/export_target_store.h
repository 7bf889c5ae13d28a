// The export targets of the last snapshot.
#ifndef TOLVA_MGR_INTERNAL_RAID_RESOURCE_EXPORT_TARGET_STORE_H_
#define TOLVA_MGR_INTERNAL_RAID_RESOURCE_EXPORT_TARGET_STORE_H_

#include "mgr/internal/entity/export_target.h"
#include "mgr/internal/quorvex/managed_resources.h"
#include "mgr/internal/raid/resource/keyed_store.h"

namespace tolvamgr::raid::resource {

// Returns a new entity on each call, never null; KeyedStore::Update runs it per record while
// holding the store's lock.
entity::ExportTargetRef parseExportTarget(const quorvex::ManagedExportTarget& record);

class ExportTargetStore
    : public KeyedStore<entity::ExportTargetEntity, quorvex::ManagedExportTarget> {
 public:
  // The base keeps only the notifier's address, so the notifier must outlive the store.
  explicit ExportTargetStore(notifier::Notifier& notifier)
      : KeyedStore(notifier, common::TOLVA_ET, parseExportTarget) {}
  // Scans the rows, as the map is keyed by uuid; ErrTargetNotFound when none matches.
  common::Result<entity::ExportTargetRef> FindById(int32_t id) const { return findById(id); }
};

}  // namespace tolvamgr::raid::resource

#endif  // TOLVA_MGR_INTERNAL_RAID_RESOURCE_EXPORT_TARGET_STORE_H_
