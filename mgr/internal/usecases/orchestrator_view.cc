/*
 * Adapts the raid layer's orchestrator to the interfaces the use cases depend on. OrchestratorView
 * wraps each store once, at construction, and hands out the same wrapper on every call, while
 * refresh requests and GetSyncAPI go straight through to the wrapped orchestrator. A refresh
 * answer comes back as a WaiterView: the caller waits with WaitDone and reads the outcome with
 * Result. All wrappers share ownership of what they wrap, so a store or waiter stays alive as long
 * as a view of it is held.
 */
#include "mgr/internal/usecases/orchestrator_view.h"

#include <utility>

#include "mgr/internal/usecases/store_view.h"

namespace tolvamgr::usecases {
namespace {

// Written out by hand instead of using IdStoreView because its busy marks take no uuid: they apply
// to the store as a whole.
class CcStoreView : public ConsistencyCheckStore {
 public:
  explicit CcStoreView(std::shared_ptr<raid::resource::ConsistencyCheckStore> store)
      : store_(std::move(store)) {}
  entity::ConsistencyCheckDetailRef Get() const override { return store_->Get(); }
  common::Error MarkBusy() override { return store_->MarkBusy(); }
  common::Error UnmarkBusy() override { return store_->UnmarkBusy(); }

 private:
  std::shared_ptr<raid::resource::ConsistencyCheckStore> store_;
};

class WaiterView : public RefreshWaiter {
 public:
  explicit WaiterView(std::shared_ptr<raid::ResultWaiter> waiter) : waiter_(std::move(waiter)) {}
  // Passes on both the token and the deadline of the context, so cancelling the request or running
  // out of time can each end the wait.
  bool WaitDone(const services::Context& ctx) override {
    return waiter_->Done()->Wait(ctx.Token(), ctx.Deadline());
  }
  common::Error Result() override { return waiter_->Result(); }

 private:
  std::shared_ptr<raid::ResultWaiter> waiter_;
};

// Ref cannot be deduced from the argument, so callers spell out both template arguments. The
// result converts to the matching store interface when it is assigned to a member.
template <typename Store, typename Ref>
std::shared_ptr<IdStoreView<Store, Ref>> viewOf(std::shared_ptr<Store> store) {
  return std::make_shared<IdStoreView<Store, Ref>>(std::move(store));
}

class OrchestratorView : public ResourceOrchestrator {
 public:
  // The initializers read the member orch_, not the parameter, which has already been moved from.
  // A null orchestrator is not allowed, since its stores are fetched right here.
  explicit OrchestratorView(std::shared_ptr<raid::ResourcesOrchestrator> orch)
      : orch_(std::move(orch)),
        cc_(std::make_shared<CcStoreView>(orch_->GetCcStore())),
        cx_(viewOf<raid::resource::ControllerStore, entity::ControllerRef>(orch_->GetCxStore())),
        dg_(viewOf<raid::resource::DriveGroupStore, entity::DriveGroupRef>(orch_->GetDgStore())),
        et_(viewOf<raid::resource::ExportTargetStore, entity::ExportTargetRef>(
            orch_->GetEtStore())),
        pd_(viewOf<raid::resource::PhysicalDriveStore, entity::PhysicalDriveRef>(
            orch_->GetPdStore())),
        rt_(std::make_shared<StoreView<raid::resource::RemoteTargetStore, entity::RemoteTargetRef>>(
            orch_->GetRtStore())),
        vd_(viewOf<raid::resource::VirtualDriveStore, entity::VirtualDriveRef>(
            orch_->GetVdStore())) {}

  std::shared_ptr<ConsistencyCheckStore> GetCcStore() override { return cc_; }
  std::shared_ptr<ControllerStore> GetCxStore() override { return cx_; }
  std::shared_ptr<DriveGroupStore> GetDgStore() override { return dg_; }
  std::shared_ptr<ExportTargetStore> GetEtStore() override { return et_; }
  std::shared_ptr<PhysicalDriveStore> GetPdStore() override { return pd_; }
  std::shared_ptr<RemoteTargetStore> GetRtStore() override { return rt_; }
  std::shared_ptr<quorvex::TolvaAPIClient> GetSyncAPI() override { return orch_->GetSyncAPI(); }
  std::shared_ptr<VirtualDriveStore> GetVdStore() override { return vd_; }

  common::Result<std::shared_ptr<RefreshWaiter>> NotifyAndWaitRefresh(
      const std::vector<common::ResourceType>& types) override {
    return wrap(orch_->NotifyAndWaitRefresh(types));
  }
  common::Result<std::shared_ptr<RefreshWaiter>> NotifyAndWaitRefreshWithTimeout(
      std::chrono::steady_clock::duration timeout,
      const std::vector<common::ResourceType>& types) override {
    return wrap(orch_->NotifyAndWaitRefreshWithTimeout(timeout, types));
  }

 private:
  // An error is passed on with a null waiter, so callers must look at err before using the value.
  // Only a successful answer is wrapped, which keeps a WaiterView from being built around a
  // missing waiter.
  static common::Result<std::shared_ptr<RefreshWaiter>> wrap(
      common::Result<std::shared_ptr<raid::ResultWaiter>> answer) {
    if (answer.err) return {nullptr, answer.err};
    return {std::make_shared<WaiterView>(std::move(answer.value)), {}};
  }

  // Must stay the first member: members are initialized in declaration order, and the views below
  // are built from it.
  std::shared_ptr<raid::ResourcesOrchestrator> orch_;
  std::shared_ptr<ConsistencyCheckStore> cc_;
  std::shared_ptr<ControllerStore> cx_;
  std::shared_ptr<DriveGroupStore> dg_;
  std::shared_ptr<ExportTargetStore> et_;
  std::shared_ptr<PhysicalDriveStore> pd_;
  std::shared_ptr<RemoteTargetStore> rt_;
  std::shared_ptr<VirtualDriveStore> vd_;
};

}  // namespace

std::shared_ptr<ResourceOrchestrator> NewResourceOrchestrator(
    std::shared_ptr<raid::ResourcesOrchestrator> orch) {
  return std::make_shared<OrchestratorView>(std::move(orch));
}

}  // namespace tolvamgr::usecases
