#include "mgr/cmd/startup_service.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <functional>
#include <vector>

#include <grpcpp/create_channel.h>

#include "mgr/api/common/auth/signing_keys.h"
#include "mgr/api/external/events/event_store.h"
#include "mgr/api/external/external_api_server.h"
#include "mgr/api/web/raid/raid_change_routes.h"
#include "mgr/api/web/web_api_server.h"
#include "mgr/cmd/api_views.h"
#include "mgr/cmd/commands.h"
#include "mgr/cmd/console.h"
#include "mgr/cmd/monitor_views.h"
#include "mgr/cmd/paths.h"
#include "mgr/cmd/server_certificate.h"
#include "mgr/cmd/windows_service.h"
#include "mgr/internal/config/service_config.h"
#include "mgr/internal/db/db.h"
#include "mgr/internal/event/event_manager.h"
#include "mgr/internal/host/host_utilities.h"
#include "mgr/internal/host/windows_utilities.h"
#include "mgr/internal/log/audit_logger.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/mgrconfig/config_file.h"
#include "mgr/internal/mon/system_monitor.h"
#include "mgr/internal/notification/db_mail_events.h"
#include "mgr/internal/notification/mail_views.h"
#include "mgr/internal/notification/notification_service.h"
#include "mgr/internal/notifier/notifier.h"
#include "mgr/internal/quorvex/engine_connection.h"
#include "mgr/internal/quorvex/tolva_async_api_win_client.h"
#include "mgr/internal/quorvex/tolva_win_api_client.h"
#include "mgr/internal/raid/resource/common_repo.h"
#include "mgr/internal/raid/resources_orchestrator.h"
#include "mgr/internal/rrd/rrd.h"
#include "mgr/internal/services/consistencycheck/consistency_check_service.h"
#include "mgr/internal/services/signalcheck/signal_check_service.h"
#include "mgr/internal/services/statuscheck/status_check_service.h"
#include "mgr/internal/task/task_manager.h"
#include "mgr/internal/usecases/gpu_model_mapper.h"
#include "mgr/internal/usecases/host_info.h"
#include "mgr/internal/usecases/orchestrator_view.h"
#include "mgr/internal/usecases/physical_drive_usecase.h"
#include "mgr/internal/usecases/service_usecase.h"
#include "mgr/internal/usecases/virtual_drive_usecase.h"
#include "mgr/internal/user/rbac_manager.h"
#include "mgr/internal/user/user_manager.h"

namespace tolvamgr::cmd {
namespace {

// How many submitted tasks wait before a submission blocks.
constexpr int kTaskQueueCapacity = 100;

// How many PEM certificates `pem` holds.
int CountCertificates(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++count;
  }
  BIO_free(bio);
  return count;
}

// Clean-up steps, run newest first after the tree has stopped.
class CleanupStack {
 public:
  void Push(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void Run() {
    while (!steps_.empty()) {
      std::function<void()> step = std::move(steps_.back());
      steps_.pop_back();
      step();
    }
  }

 private:
  std::vector<std::function<void()>> steps_;
};

}  // namespace

common::Result<std::shared_ptr<grpc::ChannelCredentials>> EngineCredentials(
    const std::string& rootCa) {
  if (rootCa.empty()) return {grpc::InsecureChannelCredentials(), common::Error()};
  std::string pem;
  if (common::Error err = mgrconfig::ReadWholeFile(rootCa, &pem)) return {nullptr, err};
  if (CountCertificates(pem) == 0) {
    return {nullptr, common::NewError("credentials: failed to append certificates")};
  }
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = pem;
  return {grpc::SslCredentials(options), common::Error()};
}

void startupService() {
  CleanupStack cleanup;

  // 1. The service file; a missing or broken one ends the start here.
  config::ServiceConfig cfg = config::ServiceCfg();

  // 2. The engine connection's credentials.
  auto [credentials, cred_err] = EngineCredentials(cfg.GetGrpcInfo());
  if (cred_err) log::RaisePanic(cred_err.Message());

  // 3. The engine connection, made at its first call: an engine that is not running is no
  // failure of the start.
  std::shared_ptr<grpc::Channel> conn =
      quorvex::NewEngineChannel(quorvex::kEngineTarget, credentials);
  if (!conn) {
    log::Errorf("[Quorvex\u2122 Management Console] cannot communicate with server: %s",
                "the channel cannot be created");
    Exit(-1);
  }
  cleanup.Push([conn]() mutable { conn.reset(); });

  // 4. The database.
  auto database = std::make_shared<db::DB>(ConfDir(), DatabasePath());
  database->init();

  // 5. The configuration file.
  auto mgrConfig = std::make_shared<mgrconfig::MGRConfig>(MgrConfigPath(), MgrConfigLockPath());

  // 6. The accounts and the role check, whose rules are rewritten into the database.
  auto userManager = std::make_shared<user::UserManager>(
      *mgrConfig, user::ReservedAccount{user::LoadReservedHash(user::ReservedHashPath()), ""});
  auto roleManager = std::make_shared<user::RBACManager>();
  roleManager->init(*database);

  // 7. The statistics files.
  rrd::InitRRD();

  // 8. The two engine clients over the one connection: every synchronous call has the
  // connection wrapper's 300 s deadline unless its token sets one.
  std::shared_ptr<quorvex::TolvaAPIClient> syncClient = quorvex::NewTolvaAPIClient(conn);
  std::shared_ptr<quorvex::TolvaAsyncAPIClient> asyncClient = quorvex::NewTolvaAsyncAPIClient(conn);

  // 9. The host's answers, for everything that asks about the machine.
  auto hostUtils = std::make_shared<host::WindowsUtilities>();
  host::SetHostUtils(hostUtils);

  // 10. The process notifier.
  notifier::Notifier& processNotifier = notifier::Global();

  // 11. The orchestrator, published for the API handlers.
  auto orchestrator =
      std::make_shared<raid::ResourcesOrchestrator>(syncClient, asyncClient, processNotifier);
  raid::singleton = orchestrator;

  // 12. The use cases; the service and event use cases each over a repository of their own.
  std::shared_ptr<usecases::ResourceOrchestrator> orchestratorView =
      usecases::NewResourceOrchestrator(orchestrator);
  // The physical-drive use case is the web API server's (step 25).
  auto pdUsecase = std::make_shared<usecases::PhysicalDriveUsecase>(orchestratorView);
  auto vdUsecase = std::make_shared<usecases::VirtualDriveUsecase>(orchestratorView);
  auto serviceUsecase = std::make_shared<usecases::ServiceUsecase>(
      raid::resource::CommonRepo(syncClient), std::make_shared<usecases::TableGpuModelMapper>());
  auto eventUsecase =
      std::make_shared<usecases::EventUsecase>(raid::resource::CommonRepo(syncClient));

  // 13. The audit log; its flush is a clean-up step.
  auto audit = std::make_shared<log::AuditLogger>(log::NewAuditLogger(AuditLogPath()).logger);
  cleanup.Push([audit] {
    std::string err = audit->Sync();
    if (!err.empty()) {
      log::Errorf("can't sync error log");
      log::RaisePanic(err);
    }
  });

  // 14. The event history, which also records the tasks' result events.
  auto eventManager = std::make_shared<event::EventManager>(
      *database, std::make_shared<event::SyncRecord<mgrconfig::MGRConfig>>(mgrConfig),
      std::make_shared<event::RebootView<usecases::ServiceUsecase>>(serviceUsecase),
      std::make_shared<event::EventInfoView<usecases::EventUsecase>>(eventUsecase));

  // 15. The task queue.
  task::TaskManagerParams taskParams;
  taskParams.BufferSize = kTaskQueueCapacity;
  taskParams.Notifier = &processNotifier;
  taskParams.EventRecorder = eventManager;
  taskParams.AuditLogger = *audit;
  auto taskManager = task::NewTaskManager(std::move(taskParams));

  // 16. The engine status check, with its own repository for the ping and the identity.
  namespace statuscheck = services::statuscheck;
  auto statusCheck = std::make_shared<statuscheck::StatusCheckService>(
      std::make_shared<statuscheck::RepoChecker<raid::resource::CommonRepo>>(
          raid::resource::CommonRepo(syncClient)),
      std::make_shared<statuscheck::ConfStore<mgrconfig::MGRConfig>>(mgrConfig),
      std::make_shared<statuscheck::EventsView<event::EventManager>>(eventManager));

  // 17. The consistency-check service.
  namespace consistencycheck = services::consistencycheck;
  auto ccService = std::make_shared<consistencycheck::ConsistencyCheckService>(
      std::make_shared<consistencycheck::TaskManagerOver<task::TaskManager>>(taskManager),
      std::make_shared<consistencycheck::ConfigOver<mgrconfig::MGRConfig>>(mgrConfig),
      std::make_shared<consistencycheck::EventsOver<event::EventManager>>(eventManager),
      std::make_shared<consistencycheck::NotifierOver>(processNotifier), orchestratorView);

  // 18. The mail service over the settings, the stored events and the accounts.
  auto notificationService = std::make_shared<notification::NotificationService>(
      std::make_shared<notification::StoreSettings<mgrconfig::MGRConfig>>(mgrConfig),
      std::make_shared<notification::DBMailEvents>(*database),
      std::make_shared<notification::ManagedUsers<user::UserManager>>(userManager));

  // 19. The system monitor: it measures the virtual drives only while the engine answers.
  auto systemMonitor = std::make_shared<mon::SystemMonitor>(
      std::make_shared<EngineActive<statuscheck::StatusCheckService>>(statusCheck),
      std::make_shared<MeasuredDrives<usecases::VirtualDriveUsecase>>(vdUsecase));

  // 20. The root and the signal context; ending the watch is the first clean-up step.
  services::signalcheck::SignalCheck signals = services::signalcheck::NewSignalCheckService();
  cleanup.Push(signals.stop);
  std::shared_ptr<services::Service> root = signals.service;

  // 21-23. The guard tree.
  root->Register(systemMonitor);
  root->Register(taskManager);
  root->Register(notificationService);
  root->Register(statusCheck);
  statusCheck->Register(eventManager);
  statusCheck->Register(orchestrator);
  processNotifier.Listen(ccService, {common::NT_RESOURCE_CHANGED});
  statusCheck->Register(ccService);

  // 24. (The HTTP framework's release mode belongs to the web API server.)
  // The certificate pair both API servers serve by default.
  auto [sslKey, sslCert] = cfg.GetSSLInfo();
  if (sslKey.empty() || sslCert.empty()) {
    if (common::Error err = EnsureServerCertificate(BuiltInCertPath(), BuiltInKeyPath())) {
      log::Errorf("[Quorvex\u2122 Management Console] %s", err.Message());
    }
  }

  // 25. The web API server, with the views it reads the engine, the host and the monitor by.
  auto webEngine = std::make_shared<
      ActiveView<api::web::webcommon::EngineStatus, services::statuscheck::StatusCheckService>>(
      statusCheck);
  auto engineServiceStatus =
      std::make_shared<EngineServiceStatus>(raid::resource::CommonRepo(syncClient));
  auto hostClock = std::make_shared<HostClock>();
  auto gpuSensors = std::make_shared<MonitorSensors>(systemMonitor);
  std::shared_ptr<const usecases::HostInfo> hostInfo =
      std::make_shared<usecases::WindowsHostInfo>();
  // The RAID changes queue their tasks on the task manager; the specific-time check is the
  // consistency-check service's own.
  api::web::WebServerOptions webOptions;
  webOptions.extraHandlers = api::web::raid::RaidChangeHandlers(api::web::raid::ChangeDeps{
      .orch = orchestratorView,
      .host = hostInfo,
      .tasks = taskManager,
      .ccSchedule = ccService,
      .nowSeconds = {},
      .ccRecords = std::make_shared<
          api::web::raid::CcRecordsOver<consistencycheck::ConsistencyCheckService>>(ccService),
  });
  root->Register(api::web::NewServer(
      api::web::WebServerDeps{
          .mgrConf = *mgrConfig,
          .userMgr = *userManager,
          .rbacMgr = *roleManager,
          .statusServ = *webEngine,
          .serviceStatus = *engineServiceStatus,
          .localTime = *hostClock,
          .orchestrator = orchestratorView,
          .host = hostInfo,
          .hostUtils = *hostUtils,
          .taskMgr = *taskManager,
          .eventMgr = *eventManager,
          .notificationService = *notificationService,
          .systemMonitor = *systemMonitor,
          .sysMonitor = gpuSensors.get(),
      },
      webOptions));

  // 26. The external API server, signing its tokens with the installation's secret.
  auto extEngine = std::make_shared<
      ActiveView<api::external::EngineStatus, services::statuscheck::StatusCheckService>>(
      statusCheck);
  auto [tokenSecret, secretErr] = api::auth::LoadOrCreateTokenSecret(api::auth::TokenSecretPath());
  if (secretErr) log::Fatalf("[Quorvex\u2122 Management Console] %s", secretErr.Message());
  root->Register(api::external::NewServer(api::external::ServerDeps{
      .conf = *mgrConfig,
      .users = *userManager,
      .engine = *extEngine,
      .orch = orchestratorView,
      .host = hostInfo,
      .tokenSecret = tokenSecret,
      .events = std::make_shared<api::external::events::ManagedEvents>(*eventManager),
      .taskMgr = *taskManager,
      .ccSetting = [ccService] { return ccService->GetSetting(); },
  }));

  // 27. Run the tree until it has stopped.
  WindowsService(root).Run(signals.ctx);

  // 28.
  log::Infof("[Quorvex\u2122 Management Console] Shutdown completely");
  cleanup.Run();
}

}  // namespace tolvamgr::cmd
