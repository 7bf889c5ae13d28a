// The busy marks one change holds. They are released newest first when the change ends,
// however it ends; an unmark that fails (a deleted object has left its store) is ignored.
#ifndef TOLVA_MGR_INTERNAL_USECASES_BUSY_MARKS_H_
#define TOLVA_MGR_INTERNAL_USECASES_BUSY_MARKS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "mgr/internal/common/errors.h"
#include "mgr/internal/usecases/resource_orchestrator.h"

namespace tolvamgr::usecases {

class BusyMarks {
 public:
  BusyMarks() = default;
  BusyMarks(const BusyMarks&) = delete;
  BusyMarks& operator=(const BusyMarks&) = delete;
  ~BusyMarks() {
    for (auto it = unmarks_.rbegin(); it != unmarks_.rend(); ++it) (*it)();
  }

  // Marks `uuid` in `store`; the store's error when it cannot, and nothing to release then.
  template <typename Store>
  common::Error Mark(const std::shared_ptr<Store>& store, uint64_t uuid) {
    if (common::Error err = store->MarkBusy(uuid)) return err;
    unmarks_.push_back([store, uuid] { (void)store->UnmarkBusy(uuid); });
    return {};
  }
  common::Error Mark(const std::shared_ptr<ConsistencyCheckStore>& store) {
    if (common::Error err = store->MarkBusy()) return err;
    unmarks_.push_back([store] { (void)store->UnmarkBusy(); });
    return {};
  }

 private:
  std::vector<std::function<void()>> unmarks_;
};

}  // namespace tolvamgr::usecases

#endif  // TOLVA_MGR_INTERNAL_USECASES_BUSY_MARKS_H_
