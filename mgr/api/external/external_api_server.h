// The HTTPS server for outside systems, the management service's second one: a single admin
// bearer token, JSON routes below /api/v1, and the files describing the API below /swagger/.
// Authenticators, handlers and router are rebuilt on every run, so a restart forgets the
// admin token.
#ifndef TOLVA_MGR_API_EXTERNAL_EXTERNAL_API_SERVER_H_
#define TOLVA_MGR_API_EXTERNAL_EXTERNAL_API_SERVER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "mgr/api/common/auth/clock.h"
#include "mgr/api/common/httpserver/router.h"
#include "mgr/api/external/events/event_store.h"
#include "mgr/api/external/middleware.h"
#include "mgr/api/external/routes.h"
#include "mgr/internal/mgrconfig/mgr_config.h"
#include "mgr/internal/services/service_base.h"
#include "mgr/internal/task/task_manager.h"
#include "mgr/internal/usecases/drive_group_precheck.h"
#include "mgr/internal/usecases/host_info.h"
#include "mgr/internal/usecases/physical_drive_precheck.h"
#include "mgr/internal/usecases/resource_orchestrator.h"
#include "mgr/internal/usecases/virtual_drive_precheck.h"
#include "mgr/internal/user/user_manager.h"

namespace tolvamgr::api::external {

// What the server is built over; every reference outlives it.
struct ServerDeps {
  mgrconfig::MGRConfig& conf;
  user::UserManager& users;
  EngineStatus& engine;
  std::shared_ptr<usecases::ResourceOrchestrator> orch;
  std::shared_ptr<const usecases::HostInfo> host;
  // The installation's token signing secret (auth::LoadOrCreateTokenSecret).
  std::string tokenSecret;
  // The event history; null leaves the event routes answering that they are not built.
  std::shared_ptr<events::EventStore> events;
  // The task manager the changes queue on and wait for.
  task::TaskAdder& taskMgr;
  auth::Clock& clock = auth::SystemClock();
  // The consistency-check service's setting (its GetSetting); empty leaves
  // GET /consistency_check/config answering that it is not built.
  raid::CcSettingSource ccSetting;
};

// Where the files under /swagger/ come from.
std::string SwaggerFolder();

class ExternalAPIServer : public services::ServiceBase {
 public:
  explicit ExternalAPIServer(ServerDeps deps);

  // The port of the current run's listener, 0 while none listens.
  uint16_t Port() const { return port_.load(); }

 private:
  void doRun(const services::Context& ctx);

  ServerDeps deps_;
  usecases::PhysicalDrivePrecheck pdPrecheck_;
  usecases::DriveGroupPrecheck dgPrecheck_;
  usecases::VirtualDrivePrecheck vdPrecheck_;
  std::atomic<uint16_t> port_{0};
};

std::shared_ptr<ExternalAPIServer> NewServer(ServerDeps deps);

}  // namespace tolvamgr::api::external

#endif  // TOLVA_MGR_API_EXTERNAL_EXTERNAL_API_SERVER_H_
