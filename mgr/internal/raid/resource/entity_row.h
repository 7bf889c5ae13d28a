// One stored entity with the manager's own facts about it: the busy mark of the operation
// that works on it, and the moment the row was made (the resource's first appearance in its
// store). The stored entity is never handed out; readers get clones with both facts attached.
#ifndef TOLVA_MGR_INTERNAL_RAID_RESOURCE_ENTITY_ROW_H_
#define TOLVA_MGR_INTERNAL_RAID_RESOURCE_ENTITY_ROW_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "mgr/internal/common/errors.h"
#include "mgr/internal/raid/resource/errors.h"

namespace tolvamgr::raid::resource {

using WallTime = std::chrono::system_clock::time_point;
using WallClock = std::function<WallTime()>;

// Entities that take the busy flag and the update time (Unix seconds) on every copy.
template <typename E>
concept EntityData = requires(E entity, bool busy, uint64_t updatedAt) {
  entity->AttachState(busy, updatedAt);
};

// E is a shared handle to an entity with Clone().
template <typename E>
class EntityRow {
 public:
  // (older, newer) -> whether the two differ.
  using DiffFunc = std::function<bool(const E& older, const E& newer)>;

  EntityRow(E data, WallTime createdAt) : data_(std::move(data)), updateAt_(createdAt) {}

  // Copies the stored entity and attaches the row's state to the copy.
  E Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    E copy = data_->Clone();
    if constexpr (EntityData<E>) copy->AttachState(isProgressing_, UnixSeconds(updateAt_));
    return copy;
  }
  // Replaces the entity; the mark and the creation time stay.
  void Update(E newData) {
    std::lock_guard<std::mutex> lock(mu_);
    data_ = std::move(newData);
  }
  // ErrTargetBusy / ErrTargetNotBusy when the mark is already `state`.
  common::Error SetProgressingState(bool state) {
    std::lock_guard<std::mutex> lock(mu_);
    if (isProgressing_ == state) return state ? ErrTargetBusy : ErrTargetNotBusy;
    isProgressing_ = state;
    return {};
  }
  // Compares the stored entity itself, without a copy.
  bool IsDifferentWith(const E& other, const DiffFunc& diffFunc) const {
    std::lock_guard<std::mutex> lock(mu_);
    return diffFunc(data_, other);
  }

  bool IsProgressing() const {
    std::lock_guard<std::mutex> lock(mu_);
    return isProgressing_;
  }
  WallTime UpdateAt() const { return updateAt_; }

  static uint64_t UnixSeconds(WallTime t) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  }

 private:
  E data_;
  bool isProgressing_ = false;
  const WallTime updateAt_;
  mutable std::mutex mu_;
};

template <typename E>
std::shared_ptr<EntityRow<E>> NewEntityRow(E data,
                                           WallTime now = std::chrono::system_clock::now()) {
  return std::make_shared<EntityRow<E>>(std::move(data), now);
}

}  // namespace tolvamgr::raid::resource

#endif  // TOLVA_MGR_INTERNAL_RAID_RESOURCE_ENTITY_ROW_H_
