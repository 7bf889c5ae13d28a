// What the use cases need of the resources orchestrator: the store of each kind and the engine
// client, and a refresh of the kinds a change touched that the caller can wait for. The stores
// hand out copies; a busy mark is the only exclusion between two changes of one object.
#ifndef TOLVA_MGR_INTERNAL_USECASES_RESOURCE_ORCHESTRATOR_H_
#define TOLVA_MGR_INTERNAL_USECASES_RESOURCE_ORCHESTRATOR_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "mgr/internal/common/enums.h"
#include "mgr/internal/common/errors.h"
#include "mgr/internal/entity/consistency_check.h"
#include "mgr/internal/entity/controller.h"
#include "mgr/internal/entity/drive_group.h"
#include "mgr/internal/entity/export_target.h"
#include "mgr/internal/entity/physical_drive.h"
#include "mgr/internal/entity/remote_target.h"
#include "mgr/internal/entity/virtual_drive.h"
#include "mgr/internal/services/context.h"

namespace tolvamgr::quorvex {
class TolvaAPIClient;
}  // namespace tolvamgr::quorvex

namespace tolvamgr::usecases {

// One store of a kind keyed by uuid. Every read hands out fresh copies whose busy flag is the
// store's mark.
template <typename Ref>
class KeyedStore {
 public:
  virtual ~KeyedStore() = default;
  virtual common::Result<Ref> Find(uint64_t uuid) const = 0;
  virtual std::vector<Ref> List() const = 0;
  virtual std::map<uint64_t, Ref> Map() const = 0;
  // The target-busy error when the row is marked already.
  virtual common::Error MarkBusy(uint64_t uuid) = 0;
  virtual common::Error UnmarkBusy(uint64_t uuid) = 0;
};

// A store whose rows the engine also numbers by a small id.
template <typename Ref>
class IdKeyedStore : public KeyedStore<Ref> {
 public:
  virtual common::Result<Ref> FindById(int id) const = 0;
};

using PhysicalDriveStore = IdKeyedStore<entity::PhysicalDriveRef>;
using DriveGroupStore = IdKeyedStore<entity::DriveGroupRef>;
using VirtualDriveStore = KeyedStore<entity::VirtualDriveRef>;
using ControllerStore = KeyedStore<entity::ControllerRef>;
using ExportTargetStore = IdKeyedStore<entity::ExportTargetRef>;
using RemoteTargetStore = KeyedStore<entity::RemoteTargetRef>;

// The single record of the consistency-check state, with one busy mark for all of it.
class ConsistencyCheckStore {
 public:
  virtual ~ConsistencyCheckStore() = default;
  virtual entity::ConsistencyCheckDetailRef Get() const = 0;
  virtual common::Error MarkBusy() = 0;
  virtual common::Error UnmarkBusy() = 0;
};

// One refresh a use case asked for.
class RefreshWaiter {
 public:
  virtual ~RefreshWaiter() = default;
  // Waits until the refresh has run (or was given up) and answers true, or until `ctx` ends
  // and answers false.
  virtual bool WaitDone(const services::Context& ctx) = 0;
  // How the refresh ended; read only after WaitDone answered true.
  virtual common::Error Result() = 0;
};

class ResourceOrchestrator {
 public:
  virtual ~ResourceOrchestrator() = default;
  virtual std::shared_ptr<ConsistencyCheckStore> GetCcStore() = 0;
  virtual std::shared_ptr<ControllerStore> GetCxStore() = 0;
  virtual std::shared_ptr<DriveGroupStore> GetDgStore() = 0;
  virtual std::shared_ptr<ExportTargetStore> GetEtStore() = 0;
  virtual std::shared_ptr<PhysicalDriveStore> GetPdStore() = 0;
  virtual std::shared_ptr<RemoteTargetStore> GetRtStore() = 0;
  virtual std::shared_ptr<quorvex::TolvaAPIClient> GetSyncAPI() = 0;
  virtual std::shared_ptr<VirtualDriveStore> GetVdStore() = 0;
  // Asks for a refresh of `types`; "the resource orchestrator is not running" when it is not.
  virtual common::Result<std::shared_ptr<RefreshWaiter>> NotifyAndWaitRefresh(
      const std::vector<common::ResourceType>& types) = 0;
  // The same, given up once `timeout` passes without a successful refresh of them.
  virtual common::Result<std::shared_ptr<RefreshWaiter>> NotifyAndWaitRefreshWithTimeout(
      std::chrono::steady_clock::duration timeout,
      const std::vector<common::ResourceType>& types) = 0;
};

// Whether `err` is the stores' not-found error.
bool isTargetNotFound(const common::Error& err);

}  // namespace tolvamgr::usecases

#endif  // TOLVA_MGR_INTERNAL_USECASES_RESOURCE_ORCHESTRATOR_H_
