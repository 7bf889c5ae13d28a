// The rows of one kind of resource, keyed by the resource's uuid. A refresh replaces the
// whole content from the newest snapshot and says whether anything changed; readers get
// clones (with busy flag and update time attached), never the stored entities.
//
// Lock order: the store's dataMu_ before a row's own lock.
#ifndef TOLVA_MGR_INTERNAL_RAID_RESOURCE_MAP_STORE_H_
#define TOLVA_MGR_INTERNAL_RAID_RESOURCE_MAP_STORE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mgr/internal/common/errors.h"
#include "mgr/internal/extension/structs/mapset/set.h"
#include "mgr/internal/raid/resource/entity_row.h"
#include "mgr/internal/raid/resource/errors.h"

namespace tolvamgr::raid::resource {

template <typename K, typename E>
class MapStore {
 public:
  using Row = EntityRow<E>;
  // (older, newer) -> whether the two differ.
  using CmpFunc = std::function<bool(const E& older, const E& newer)>;

  // `clock` stamps new rows; tests hand in their own to tell a returning key's new row apart.
  explicit MapStore(WallClock clock = [] { return std::chrono::system_clock::now(); })
      : clock_(std::move(clock)) {}

  // Makes the store hold exactly the keys of `newData`. A size difference counts before any
  // entity is compared, and comparing stops at the first difference, but every surviving row
  // takes its new entity (keeping its mark and creation time); new keys get fresh rows and
  // vanished keys lose theirs.
  bool CompareAndUpdate(std::unordered_map<K, E> newData, const CmpFunc& cmpFunc) {
    std::unique_lock<std::shared_mutex> lock(dataMu_);
    mapset::Set<K> expiredKeys = getStoredKeySet();
    bool hasChange = newData.size() != dataMap_.size();
    for (auto& [key, entity] : newData) {
      auto it = dataMap_.find(key);
      if (it != dataMap_.end()) {
        if (!hasChange) hasChange = it->second->IsDifferentWith(entity, cmpFunc);
        it->second->Update(std::move(entity));
      } else {
        dataMap_.emplace(key, NewEntityRow(std::move(entity), clock_()));
        hasChange = true;
      }
      expiredKeys.Remove(key);
    }
    if (expiredKeys.Count() > 0) {
      removeExpiredKeys(expiredKeys);
      hasChange = true;
    }
    return hasChange;
  }

  common::Result<E> Find(const K& key) const {
    std::shared_lock<std::shared_mutex> lock(dataMu_);
    auto it = dataMap_.find(key);
    if (it == dataMap_.end()) return {nullptr, ErrTargetNotFound};
    return {it->second->Get(), {}};
  }

  std::vector<E> List() const {
    std::shared_lock<std::shared_mutex> lock(dataMu_);
    std::vector<E> list;
    list.reserve(dataMap_.size());
    for (const auto& [key, row] : dataMap_) list.push_back(row->Get());
    return list;
  }

  std::unordered_map<K, E> Map() const {
    std::shared_lock<std::shared_mutex> lock(dataMu_);
    std::unordered_map<K, E> map;
    for (const auto& [key, row] : dataMap_) map.emplace(key, row->Get());
    return map;
  }

  // The first copy for which `pred` holds, walking rows in no fixed order.
  common::Result<E> FindIf(const std::function<bool(const E&)>& pred) const {
    std::shared_lock<std::shared_mutex> lock(dataMu_);
    for (const auto& [key, row] : dataMap_) {
      E copy = row->Get();
      if (pred(copy)) return {std::move(copy), {}};
    }
    return {nullptr, ErrTargetNotFound};
  }

  // Exclusive although only one row changes: of two marks of one key exactly one succeeds.
  common::Error MarkBusy(const K& key) { return setProgressing(key, true); }
  common::Error UnmarkBusy(const K& key) { return setProgressing(key, false); }

  // Drops every row and its mark.
  void Dispose() {
    std::unique_lock<std::shared_mutex> lock(dataMu_);
    dataMap_ = {};
  }

 private:
  common::Error setProgressing(const K& key, bool state) {
    std::unique_lock<std::shared_mutex> lock(dataMu_);
    auto it = dataMap_.find(key);
    if (it == dataMap_.end()) return ErrTargetNotFound;
    return it->second->SetProgressingState(state);
  }
  // Both under dataMu_, held by CompareAndUpdate.
  mapset::Set<K> getStoredKeySet() const {
    mapset::Set<K> keys;
    for (const auto& [key, row] : dataMap_) keys.Add(key);
    return keys;
  }
  void removeExpiredKeys(const mapset::Set<K>& keySet) {
    keySet.Range([this](const K& key) {
      dataMap_.erase(key);
      return true;
    });
  }

  std::unordered_map<K, std::shared_ptr<Row>> dataMap_;
  mutable std::shared_mutex dataMu_;
  WallClock clock_;
};

}  // namespace tolvamgr::raid::resource

#endif  // TOLVA_MGR_INTERNAL_RAID_RESOURCE_MAP_STORE_H_
