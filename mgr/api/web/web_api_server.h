// The browser's HTTPS face of the management service: the UI's files, the JSON routes under
// /api/v1 and the websocket of live notices. A service of the manager's service tree; each
// run builds its router, handlers and session store afresh, so a restart ends every session.
#ifndef TOLVA_MGR_API_WEB_WEB_API_SERVER_H_
#define TOLVA_MGR_API_WEB_WEB_API_SERVER_H_

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "mgr/api/common/httpserver/https_server.h"
#include "mgr/api/web/common/common_handler.h"
#include "mgr/api/web/dashboard/dashboard_handler.h"
#include "mgr/api/web/events/event_handler.h"
#include "mgr/api/web/hosts/host_handler.h"
#include "mgr/api/web/raid/controller_handler.h"
#include "mgr/api/web/raid/device_handlers.h"
#include "mgr/api/web/raid/drive_group_handler.h"
#include "mgr/api/web/raid/physical_drive_handler.h"
#include "mgr/api/web/raid/virtual_drive_handler.h"
#include "mgr/api/web/route_table.h"
#include "mgr/api/web/setup/setup_handler.h"
#include "mgr/api/web/statistic/candidates_handler.h"
#include "mgr/api/web/statistic/statistics_handler.h"
#include "mgr/api/web/sysconfig/notification_handler.h"
#include "mgr/api/web/tasks/task_handler.h"
#include "mgr/api/web/users/user_handler.h"
#include "mgr/api/web/version/version_handler.h"
#include "mgr/internal/event/event_manager.h"
#include "mgr/internal/host/host_utilities.h"
#include "mgr/internal/mgrconfig/mgr_config.h"
#include "mgr/internal/mon/system_monitor.h"
#include "mgr/internal/notification/notification_conf.h"
#include "mgr/internal/services/service_base.h"
#include "mgr/internal/task/task_manager.h"
#include "mgr/internal/usecases/drive_group_precheck.h"
#include "mgr/internal/usecases/host_info.h"
#include "mgr/internal/usecases/physical_drive_precheck.h"
#include "mgr/internal/usecases/resource_orchestrator.h"
#include "mgr/internal/usecases/service_usecase.h"
#include "mgr/internal/user/rbac_manager.h"
#include "mgr/internal/user/user_manager.h"

namespace tolvamgr::api::web {

// What the server is built with; every reference outlives the server.
struct WebServerDeps {
  mgrconfig::MGRConfig& mgrConf;
  user::UserManager& userMgr;
  const user::RBACManager& rbacMgr;
  webcommon::EngineStatus& statusServ;
  webcommon::ServiceStatusSource& serviceStatus;
  webcommon::LocalTimeSource& localTime;
  std::shared_ptr<usecases::ResourceOrchestrator> orchestrator;
  std::shared_ptr<const usecases::HostInfo> host;
  host::HostUtilities& hostUtils;
  task::TaskManager& taskMgr;
  event::EventManager& eventMgr;
  // The mail settings the configuration page reads and writes (the notification service).
  notification::NotificationConf& notificationService;
  // The host's current figures and the drives' series files of the charts.
  const mon::SystemMonitor& systemMonitor;
  // The system monitor's GPU sensors; none until it runs.
  raid::GpuSensors* sysMonitor = nullptr;
};

// What a run may be tuned with; the defaults are the product's.
struct WebServerOptions {
  std::string webFolder;  // empty: the install folder's "web"
  std::chrono::milliseconds headerTimeout{30000};
  uint64_t bodyLimit = 8 * 1024 * 1024;
  std::chrono::milliseconds stopDeadline{1000};
  size_t workers = 8;
  // Handlers a build adds or replaces by name (the RAID handlers, or a test's).
  Handlers extraHandlers;
};

class WebAPIServer : public services::ServiceBase {
 public:
  WebAPIServer(WebServerDeps deps, WebServerOptions options = {});

 private:
  void doRun(const services::Context& ctx);
  // The handler objects of one run.
  struct RunHandlers {
    webcommon::CommonHandler& common;
    version::Handler& version;
    raid::DriveGroupHandler& dgs;
    raid::ControllerHandler& cxs;
    raid::NVMeDriveHandler& nds;
    raid::SCSIDriveHandler& sds;
    raid::PhysicalDriveHandelr& pds;
    raid::VirtualDriveHandler& vds;
  };
  // The handler objects of the setup, account, history, settings, host and chart pages.
  struct PageHandlers {
    setup::Handler& setup;
    users::UserHandler& users;
    tasks::TaskHandler& tasks;
    sysconfig::NotificationHandler& mail;
    events::EventHandler& events;
    hosts::HostHandler& hosts;
    statistic::StatisticsHandler& statistics;
    statistic::CandidatesHandler& candidates;
    dashboard::DashboardHandler& dashboard;
  };
  Handlers BuildHandlers(auth::SessionAuth& session, const RunHandlers& run,
                         const PageHandlers& pages);
  statistic::StatisticsSources StatisticsSourcesOf() const;
  dashboard::DashboardSources DashboardSourcesOf() const;
  GroupLayers BuildLayers(auth::SessionAuth& session);

  class ServiceVersion : public version::VersionRepository {
   public:
    explicit ServiceVersion(usecases::ServiceUsecase usecase) : usecase_(std::move(usecase)) {}
    common::Result<std::string> GetVersion(const services::Context& ctx) override {
      return usecase_.GetVersion(ctx);
    }
    common::Result<std::string> GetGPUModel(const services::Context& ctx) override {
      return usecase_.GetGPUModel(ctx);
    }
    const usecases::ServiceUsecase& usecase() const { return usecase_; }

   private:
    usecases::ServiceUsecase usecase_;
  };

  WebServerDeps deps_;
  WebServerOptions options_;
  std::string webFolder_;
  ServiceVersion serviceUsecase_;
  usecases::PhysicalDrivePrecheck pdPrecheck_;
  usecases::DriveGroupPrecheck dgPrecheck_;
};

// NewServer as the start-up calls it.
std::shared_ptr<WebAPIServer> NewServer(WebServerDeps deps, WebServerOptions options = {});

}  // namespace tolvamgr::api::web

#endif  // TOLVA_MGR_API_WEB_WEB_API_SERVER_H_
