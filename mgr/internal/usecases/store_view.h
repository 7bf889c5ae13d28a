// The use cases' view of one of the resource model's stores: any store with the keyed reads
// and busy marks fits; one without its own look-up by engine id is searched for it.
#ifndef TOLVA_MGR_INTERNAL_USECASES_STORE_VIEW_H_
#define TOLVA_MGR_INTERNAL_USECASES_STORE_VIEW_H_

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "mgr/internal/raid/resource/errors.h"
#include "mgr/internal/usecases/resource_orchestrator.h"

namespace tolvamgr::usecases {

template <typename Store, typename Ref>
class StoreView : public IdKeyedStore<Ref> {
 public:
  explicit StoreView(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  common::Result<Ref> Find(uint64_t uuid) const override { return store_->Find(uuid); }
  std::vector<Ref> List() const override { return store_->List(); }
  std::map<uint64_t, Ref> Map() const override {
    auto rows = store_->Map();
    return std::map<uint64_t, Ref>(rows.begin(), rows.end());
  }
  common::Error MarkBusy(uint64_t uuid) override { return store_->MarkBusy(uuid); }
  common::Error UnmarkBusy(uint64_t uuid) override { return store_->UnmarkBusy(uuid); }
  common::Result<Ref> FindById(int id) const override {
    if constexpr (requires(const Store& s) { s.FindById(id); }) {
      return store_->FindById(id);
    } else {
      return store_->FindIf([id](const Ref& row) { return row->Id == id; });
    }
  }

 private:
  std::shared_ptr<Store> store_;
};

}  // namespace tolvamgr::usecases

#endif  // TOLVA_MGR_INTERNAL_USECASES_STORE_VIEW_H_
