// A hash set with set algebra. Unlocked: guarding it is up to the owner.
#ifndef TOLVA_MGR_INTERNAL_EXTENSION_STRUCTS_MAPSET_SET_H_
#define TOLVA_MGR_INTERNAL_EXTENSION_STRUCTS_MAPSET_SET_H_

#include <functional>
#include <initializer_list>
#include <unordered_set>
#include <vector>

namespace tolvamgr::mapset {

// The set as most users see it, without the algebra.
template <typename T>
class MapSet {
 public:
  virtual ~MapSet() = default;
  virtual int Add(std::initializer_list<T> items) = 0;
  virtual bool Contains(const T& item) const = 0;
  virtual int Count() const = 0;
  virtual std::vector<T> List() const = 0;
  virtual void Range(const std::function<bool(const T&)>& fn) const = 0;
  virtual int Remove(std::initializer_list<T> items) = 0;
};

template <typename T, typename Hash = std::hash<T>>
class Set : public MapSet<T> {
 public:
  Set() = default;
  Set(std::initializer_list<T> items) { Add(items); }

  // How many elements the set gained (a repeated item counts once).
  int Add(std::initializer_list<T> items) override { return AddRange(items.begin(), items.end()); }
  template <typename It>
  int AddRange(It first, It last) {
    int added = 0;
    for (; first != last; ++first) added += items_.insert(*first).second ? 1 : 0;
    return added;
  }
  int Add(const T& item) { return items_.insert(item).second ? 1 : 0; }
  // How many elements the set lost.
  int Remove(std::initializer_list<T> items) override {
    int removed = 0;
    for (const T& item : items) removed += static_cast<int>(items_.erase(item));
    return removed;
  }
  int Remove(const T& item) { return static_cast<int>(items_.erase(item)); }
  bool Contains(const T& item) const override { return items_.count(item) != 0; }
  int Count() const override { return static_cast<int>(items_.size()); }
  std::vector<T> List() const override {
    std::vector<T> list;
    list.reserve(items_.size());
    list.insert(list.end(), items_.begin(), items_.end());
    return list;
  }
  // Calls fn on each element until it answers false.
  void Range(const std::function<bool(const T&)>& fn) const override {
    for (const T& item : items_) {
      if (!fn(item)) return;
    }
  }
  Set Union(const Set& other) const {
    Set out = *this;
    out.items_.insert(other.items_.begin(), other.items_.end());
    return out;
  }
  Set Intersection(const Set& other) const {
    Set out;
    for (const T& item : items_) {
      if (other.Contains(item)) out.items_.insert(item);
    }
    return out;
  }
  Set Difference(const Set& other) const {
    Set out;
    for (const T& item : items_) {
      if (!other.Contains(item)) out.items_.insert(item);
    }
    return out;
  }
  bool operator==(const Set& other) const { return items_ == other.items_; }

 private:
  std::unordered_set<T, Hash> items_;
};

template <typename T>
Set<T> New(std::initializer_list<T> items = {}) {
  return Set<T>(items);
}

}  // namespace tolvamgr::mapset

#endif  // TOLVA_MGR_INTERNAL_EXTENSION_STRUCTS_MAPSET_SET_H_
