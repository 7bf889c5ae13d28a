/*
 * Copies one controller record of the engine field by field into a new shared entity, casting the
 * state number to its enumeration; the entity's busy flag and update time are left at their
 * defaults.
 */
#include "mgr/internal/raid/resource/controller_store.h"

namespace tolvamgr::raid::resource {

entity::ControllerRef parseController(const quorvex::ManagedController& record) {
  auto cx = std::make_shared<entity::ControllerEntity>();
  cx->Uuid = record.UUID;
  cx->Id = record.CXID;
  cx->GpuUuid = record.GPUUUID;
  cx->Fullname = record.Fullname;
  cx->SerialNumber = record.Sn;
  cx->NumaNode = record.NumaNode;
  cx->State = static_cast<common::ControllerState>(record.State);
  cx->FanSupport = record.FanSupport;
  cx->FanSpeed = record.FanSpeed;
  cx->TempSupport = record.TempSupport;
  cx->Temperature = record.Temperature;
  return cx;
}

}  // namespace tolvamgr::raid::resource
