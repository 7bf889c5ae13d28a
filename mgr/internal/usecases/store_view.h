// The use cases' view of one of the resource model's stores: any store with the keyed reads
// and busy marks fits; one without its own look-up by engine id is searched for it.
#ifndef TOLVA_MGR_INTERNAL_USECASES_STORE_VIEW_H_
#define TOLVA_MGR_INTERNAL_USECASES_STORE_VIEW_H_

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "mgr/internal/usecases/resource_orchestrator.h"

namespace tolvamgr::usecases {

template <typename Store, typename Ref, typename Interface = KeyedStore<Ref>>
class StoreView : public Interface {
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

 protected:
  std::shared_ptr<Store> store_;
};

template <typename Store, typename Ref>
class IdStoreView : public StoreView<Store, Ref, IdKeyedStore<Ref>> {
 public:
  using StoreView<Store, Ref, IdKeyedStore<Ref>>::StoreView;

  common::Result<Ref> FindById(int id) const override {
    const auto& store = this->store_;
    if constexpr (requires { store->FindById(id); }) {
      return store->FindById(id);
    } else {
      return store->FindIf([id](const Ref& row) { return row->Id == id; });
    }
  }
};

}  // namespace tolvamgr::usecases

#endif  // TOLVA_MGR_INTERNAL_USECASES_STORE_VIEW_H_
