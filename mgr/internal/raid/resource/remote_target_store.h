// The remote targets of the last snapshot.
#ifndef TOLVA_MGR_INTERNAL_RAID_RESOURCE_REMOTE_TARGET_STORE_H_
#define TOLVA_MGR_INTERNAL_RAID_RESOURCE_REMOTE_TARGET_STORE_H_

#include "mgr/internal/entity/remote_target.h"
#include "mgr/internal/quorvex/managed_resources.h"
#include "mgr/internal/raid/resource/keyed_store.h"

namespace tolvamgr::raid::resource {

// One pair per namespace WWID, NQNs in ascending order so that the same set of pairs always
// gives the same list and an unchanged target never counts as a change.
entity::RemoteTargetRef parseRemoteTarget(const quorvex::ManagedRemoteTarget& record);

class RemoteTargetStore
    : public KeyedStore<entity::RemoteTargetEntity, quorvex::ManagedRemoteTarget> {
 public:
  explicit RemoteTargetStore(notifier::Notifier& notifier)
      : KeyedStore(notifier, common::TOLVA_RT, parseRemoteTarget) {}
};

}  // namespace tolvamgr::raid::resource

#endif  // TOLVA_MGR_INTERNAL_RAID_RESOURCE_REMOTE_TARGET_STORE_H_
