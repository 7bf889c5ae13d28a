// A map guarded by its own mutex. Every operation holds it from start to end, Range
// included: fn must not call the same map. Collect keys during Range and change the map after.
#ifndef TOLVA_MGR_INTERNAL_EXTENSION_STRUCTS_SAFEMAP_SAFE_MAP_H_
#define TOLVA_MGR_INTERNAL_EXTENSION_STRUCTS_SAFEMAP_SAFE_MAP_H_

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tolvamgr::safemap {

template <typename K, typename V, typename Hash = std::hash<K>>
class SafeMap {
 public:
  int Len() const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(data_.size());
  }
  std::vector<K> Keys() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<K> keys;
    keys.reserve(data_.size());
    for (const auto& [key, value] : data_) keys.push_back(key);
    return keys;
  }
  void Range(const std::function<bool(const K&, const V&)>& fn) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [key, value] : data_) {
      if (!fn(key, value)) return;
    }
  }
  void Set(const K& key, V value) {
    std::lock_guard<std::mutex> lock(mu_);
    data_[key] = std::move(value);
  }
  void Remove(const K& key) {
    std::lock_guard<std::mutex> lock(mu_);
    data_.erase(key);
  }
  // The value and true, or V's zero value and false.
  std::pair<V, bool> Get(const K& key) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = data_.find(key);
    if (it == data_.end()) return {V{}, false};
    return {it->second, true};
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<K, V, Hash> data_;
};

template <typename K, typename V, typename Hash = std::hash<K>>
std::shared_ptr<SafeMap<K, V, Hash>> New() {
  return std::make_shared<SafeMap<K, V, Hash>>();
}

}  // namespace tolvamgr::safemap

#endif  // TOLVA_MGR_INTERNAL_EXTENSION_STRUCTS_SAFEMAP_SAFE_MAP_H_
