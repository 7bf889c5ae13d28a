// The resource stores alone, filled straight with entities: what the prechecks and the reads
// of the use cases look at, without an engine behind them. Changes fail: there is no client.
#ifndef TOLVA_MGR_INTERNAL_USECASES_TESTING_STORE_MODEL_H_
#define TOLVA_MGR_INTERNAL_USECASES_TESTING_STORE_MODEL_H_

#include <memory>
#include <unordered_map>
#include <vector>

#include "mgr/internal/raid/resource/map_store.h"
#include "mgr/internal/usecases/resource_orchestrator.h"
#include "mgr/internal/usecases/store_view.h"

namespace tolvamgr::usecases::testing {

// Pairs each map store with a view over the same store: a Set call writes the store, and the
// getter hands out the view. A use case that fetched its view earlier therefore still reads what a
// later Set call put in.
class StoreModel : public ResourceOrchestrator {
 public:
  template <typename Ref>
  using Store = raid::resource::MapStore<uint64_t, Ref>;

  void SetPds(const std::vector<entity::PhysicalDriveEntity>& rows) { Fill(*pds_, rows); }
  void SetDgs(const std::vector<entity::DriveGroupEntity>& rows) { Fill(*dgs_, rows); }
  void SetVds(const std::vector<entity::VirtualDriveEntity>& rows) { Fill(*vds_, rows); }
  void SetCxs(const std::vector<entity::ControllerEntity>& rows) { Fill(*cxs_, rows); }
  void SetEts(const std::vector<entity::ExportTargetEntity>& rows) { Fill(*ets_, rows); }

  // Null, like the remote-target store below: only use cases that leave these two alone can run
  // over this model.
  std::shared_ptr<ConsistencyCheckStore> GetCcStore() override { return nullptr; }
  std::shared_ptr<ControllerStore> GetCxStore() override { return cxView_; }
  std::shared_ptr<DriveGroupStore> GetDgStore() override { return dgView_; }
  std::shared_ptr<ExportTargetStore> GetEtStore() override { return etView_; }
  std::shared_ptr<PhysicalDriveStore> GetPdStore() override { return pdView_; }
  std::shared_ptr<RemoteTargetStore> GetRtStore() override { return nullptr; }
  // A change that passed its look-ups and marks would call through this null pointer, so tests
  // over this model must stay with reads and refusals.
  std::shared_ptr<quorvex::TolvaAPIClient> GetSyncAPI() override { return nullptr; }
  std::shared_ptr<VirtualDriveStore> GetVdStore() override { return vdView_; }
  common::Result<std::shared_ptr<RefreshWaiter>> NotifyAndWaitRefresh(
      const std::vector<common::ResourceType>&) override {
    // The same text that a stopped orchestrator answers, so callers meet a failure they already
    // know.
    return {nullptr, common::NewError("the resource orchestrator is not running")};
  }
  common::Result<std::shared_ptr<RefreshWaiter>> NotifyAndWaitRefreshWithTimeout(
      std::chrono::steady_clock::duration, const std::vector<common::ResourceType>&) override {
    return {nullptr, common::NewError("the resource orchestrator is not running")};
  }

 private:
  template <typename Ref, typename Entity>
  static void Fill(Store<Ref>& store, const std::vector<Entity>& rows) {
    std::unordered_map<uint64_t, Ref> data;
    // Each row is copied into an entity of its own, so the test may reuse or drop its vector. When
    // two rows share a Uuid, the later one wins.
    for (const Entity& row : rows) data[row.Uuid] = std::make_shared<Entity>(row);
    // The callback answers true for every pair, whatever the two rows hold.
    store.CompareAndUpdate(std::move(data), [](const Ref&, const Ref&) { return true; });
  }

  template <typename Ref>
  static std::shared_ptr<IdStoreView<Store<Ref>, Ref>> ViewOf(std::shared_ptr<Store<Ref>> store) {
    // One helper serves both kinds of interface: IdStoreView derives from IdKeyedStore, which
    // derives from KeyedStore, so the result converts to either pointer type.
    return std::make_shared<IdStoreView<Store<Ref>, Ref>>(std::move(store));
  }

  // The stores must stay declared above the views: members are initialised in declaration order,
  // and a view built first would copy a pointer that is not yet constructed.
  std::shared_ptr<Store<entity::PhysicalDriveRef>> pds_ =
      std::make_shared<Store<entity::PhysicalDriveRef>>();
  std::shared_ptr<Store<entity::DriveGroupRef>> dgs_ =
      std::make_shared<Store<entity::DriveGroupRef>>();
  std::shared_ptr<Store<entity::VirtualDriveRef>> vds_ =
      std::make_shared<Store<entity::VirtualDriveRef>>();
  std::shared_ptr<Store<entity::ControllerRef>> cxs_ =
      std::make_shared<Store<entity::ControllerRef>>();
  std::shared_ptr<Store<entity::ExportTargetRef>> ets_ =
      std::make_shared<Store<entity::ExportTargetRef>>();
  // Copies the pointer, so view and store share one set of rows and busy marks.
  std::shared_ptr<PhysicalDriveStore> pdView_ = ViewOf(pds_);
  std::shared_ptr<DriveGroupStore> dgView_ = ViewOf(dgs_);
  std::shared_ptr<VirtualDriveStore> vdView_ = ViewOf(vds_);
  std::shared_ptr<ControllerStore> cxView_ = ViewOf(cxs_);
  std::shared_ptr<ExportTargetStore> etView_ = ViewOf(ets_);
};

}  // namespace tolvamgr::usecases::testing

#endif  // TOLVA_MGR_INTERNAL_USECASES_TESTING_STORE_MODEL_H_
