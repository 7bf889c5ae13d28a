// STAND-INS for the services of the tree whose own areas have not landed yet. Each holds its
// place in the tree under the service's exact name: its run function waits until its context
// ends. When the real service lands, it replaces the stand-in at the marked start-up step.
#ifndef TOLVA_MGR_CMD_STANDIN_SERVICES_H_
#define TOLVA_MGR_CMD_STANDIN_SERVICES_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "mgr/internal/mon/collaborators.h"
#include "mgr/internal/notifier/notifier.h"
#include "mgr/internal/services/service_base.h"

namespace tolvamgr::cmd {

// A service that only runs until its context ends.
class StandInService : public services::ServiceBase {
 public:
  explicit StandInService(std::string name);
};

// STAND-IN for "StatusCheckService": without an engine client it never finds the engine, so
// it never allows its sub-services (the engine-bound ones stay stopped).
class StandInStatusCheck : public services::ServiceBase, public mon::StatusCheckService {
 public:
  StandInStatusCheck();
  bool IsActive() override { return false; }
};

// STAND-IN for the virtual-drive use case: without the resource model there are no drives.
class StandInVirtualDrives : public mon::VirtualDriveUsecase {
 public:
  std::map<uint64_t, mon::VirtualDriveDevice> GetMap() override { return {}; }
};

// STAND-IN for "ConsistencyCheckService": a listener that presents a queue (capacity 5, made
// afresh at each start) only while it runs, and drains what arrives.
class StandInConsistencyCheck : public services::ServiceBase, public notifier::Listener {
 public:
  StandInConsistencyCheck();
  std::shared_ptr<notifier::ContentChan> ReceiveChan() override;

 private:
  void doRun(const services::Context& ctx);

  std::mutex mu_;
  std::shared_ptr<notifier::ContentChan> queue_;
};

}  // namespace tolvamgr::cmd

#endif  // TOLVA_MGR_CMD_STANDIN_SERVICES_H_
