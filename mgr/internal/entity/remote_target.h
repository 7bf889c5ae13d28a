// The manager's record of one connected remote NVMe-oF target.
#ifndef TOLVA_MGR_INTERNAL_ENTITY_REMOTE_TARGET_H_
#define TOLVA_MGR_INTERNAL_ENTITY_REMOTE_TARGET_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mgr/internal/entity/base_entity.h"

namespace tolvamgr::entity {

// One namespace WWID of one remote subsystem.
struct NsWwid {
  std::string Nqn;
  std::string Wwid;
};

struct RemoteTargetEntity {
  BaseEntity Base;
  uint64_t Uuid = 0;
  int Id = 0;
  std::string TransType;
  std::string TransAddr;
  std::string AddrFam;
  std::string ServiceId;
  std::vector<NsWwid> NqnNsWwids;
  bool IsProgressing = false;
  uint64_t UpdatedAt = 0;

  std::shared_ptr<RemoteTargetEntity> Clone() const;
  void AttachState(bool busy, uint64_t updatedAt);
  bool IsBusy() const { return Base.IsBusy; }
};

using RemoteTargetRef = std::shared_ptr<RemoteTargetEntity>;

}  // namespace tolvamgr::entity

#endif  // TOLVA_MGR_INTERNAL_ENTITY_REMOTE_TARGET_H_
