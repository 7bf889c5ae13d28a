// The manager's record of one controller: a GPU that runs the RAID engine.
#ifndef TOLVA_MGR_INTERNAL_ENTITY_CONTROLLER_H_
#define TOLVA_MGR_INTERNAL_ENTITY_CONTROLLER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "mgr/internal/common/enums.h"
#include "mgr/internal/entity/base_entity.h"

namespace tolvamgr::entity {

struct ControllerEntity {
  BaseEntity Base;
  uint64_t Uuid = 0;
  int Id = 0;
  std::string GpuUuid;
  std::string Fullname;
  std::string SerialNumber;
  int NumaNode = 0;
  common::ControllerState State = common::CTS_INIT;
  uint32_t Temperature = 0;
  uint32_t FanSpeed = 0;
  bool FanSupport = false;
  bool TempSupport = false;
  bool IsProgressing = false;
  uint64_t UpdatedAt = 0;

  std::shared_ptr<ControllerEntity> Clone() const;
  void AttachState(bool busy, uint64_t updatedAt);

  bool IsBusy() const { return Base.IsBusy; }
  bool IsOnline() const { return State == common::CTS_ONLINE; }
  // -1 when the GPU reports neither a value nor support for it.
  int32_t GetFanSpeed() const;
  int32_t GetTemperature() const;
};

using ControllerRef = std::shared_ptr<ControllerEntity>;

}  // namespace tolvamgr::entity

#endif  // TOLVA_MGR_INTERNAL_ENTITY_CONTROLLER_H_
