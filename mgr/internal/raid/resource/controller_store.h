// The controllers (GPUs) of the last snapshot.
#ifndef TOLVA_MGR_INTERNAL_RAID_RESOURCE_CONTROLLER_STORE_H_
#define TOLVA_MGR_INTERNAL_RAID_RESOURCE_CONTROLLER_STORE_H_

#include "mgr/internal/entity/controller.h"
#include "mgr/internal/quorvex/managed_resources.h"
#include "mgr/internal/raid/resource/keyed_store.h"

namespace tolvamgr::raid::resource {

entity::ControllerRef parseController(const quorvex::ManagedController& record);

// Gives the generic keyed store what is particular to controllers: the resource kind and the
// function that converts an engine record.
class ControllerStore : public KeyedStore<entity::ControllerEntity, quorvex::ManagedController> {
 public:
  explicit ControllerStore(notifier::Notifier& notifier)
      : KeyedStore(notifier, common::TOLVA_CX, parseController) {}
  // Forwards to the base class's lookup by numeric id, with the result typed for controllers.
  common::Result<entity::ControllerRef> FindById(int32_t id) const { return findById(id); }
};

}  // namespace tolvamgr::raid::resource

#endif  // TOLVA_MGR_INTERNAL_RAID_RESOURCE_CONTROLLER_STORE_H_
