// The manager's record of one NVMe-oF export port.
#ifndef TOLVA_MGR_INTERNAL_ENTITY_EXPORT_TARGET_H_
#define TOLVA_MGR_INTERNAL_ENTITY_EXPORT_TARGET_H_

#include <cstdint>
#include <memory>
#include <string>

#include "mgr/internal/entity/base_entity.h"

namespace tolvamgr::entity {

struct ExportTargetEntity {
  BaseEntity Base;
  uint64_t Uuid = 0;
  int Id = 0;
  std::string Iface;
  std::string IfaceIp;
  std::string TransType;
  std::string AddrFam;
  std::string ServiceId;
  // AttachState gives this field and Base the same busy value, while IsBusy() reads Base alone;
  // change the state through AttachState, or the two can disagree.
  bool IsProgressing = false;
  uint64_t UpdatedAt = 0;

  // The strings are copied by value, so editing them in the copy leaves this record as it was.
  std::shared_ptr<ExportTargetEntity> Clone() const;
  void AttachState(bool busy, uint64_t updatedAt);
  bool IsBusy() const { return Base.IsBusy; }
};

using ExportTargetRef = std::shared_ptr<ExportTargetEntity>;

}  // namespace tolvamgr::entity

#endif  // TOLVA_MGR_INTERNAL_ENTITY_EXPORT_TARGET_H_
