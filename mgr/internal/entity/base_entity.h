// What every stored resource carries beside the engine's facts: whether a manager operation
// holds it busy and when its store first recorded it. The store attaches both to each copy it
// hands out (AttachState); the stored records themselves keep them zero.
#ifndef TOLVA_MGR_INTERNAL_ENTITY_BASE_ENTITY_H_
#define TOLVA_MGR_INTERNAL_ENTITY_BASE_ENTITY_H_

#include <cstdint>

namespace tolvamgr::entity {

struct BaseEntity {
  bool IsBusy = false;
  uint64_t UpdatedAt = 0;  // Unix seconds

  void AttachState(bool busy, uint64_t updatedAt) {
    IsBusy = busy;
    UpdatedAt = updatedAt;
  }
};

}  // namespace tolvamgr::entity

#endif  // TOLVA_MGR_INTERNAL_ENTITY_BASE_ENTITY_H_
