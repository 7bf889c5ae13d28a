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

// Builds the management service part by part, each after the parts it is handed, runs the
// guard tree until it stops, then undoes what `cleanup` collected on the way.
void startupService() {
  CleanupStack cleanup;

  // A missing or broken service file ends the start here.
  config::ServiceConfig cfg = config::ServiceCfg();

  // Credentials for the engine connection.
  auto [credentials, cred_err] = EngineCredentials(cfg.GetGrpcInfo());
  if (cred_err) log::RaisePanic(cred_err.Message());

  // The channel dials the engine only at its first call, so the start does not fail for an
  // engine that is not running.
  std::shared_ptr<grpc::Channel> conn =
      quorvex::NewEngineChannel(quorvex::kEngineTarget, credentials);
  if (!conn) {
    log::Errorf("[Quorvex\u2122 Management Console] cannot communicate with server: %s",
                "the channel cannot be created");
    Exit(-1);
  }
  cleanup.Push([conn]() mutable { conn.reset(); });

  auto database = std::make_shared<db::DB>(ConfDir(), DatabasePath());
  database->init();

  auto mgrConfig = std::make_shared<mgrconfig::MGRConfig>(MgrConfigPath(), MgrConfigLockPath());

  // Accounts and the role check; init rewrites the role rules into the database.
  auto userManager = std::make_shared<user::UserManager>(
      *mgrConfig, user::ReservedAccount{user::LoadReservedHash(user::ReservedHashPath()), ""});
  auto roleManager = std::make_shared<user::RBACManager>();
  roleManager->init(*database);

  // Statistics files.
  rrd::InitRRD();

  // Both engine clients share `conn`. A synchronous call gets the connection wrapper's 300 s
  // deadline when its token sets none.
  std::shared_ptr<quorvex::TolvaAPIClient> syncClient = quorvex::NewTolvaAPIClient(conn);
  std::shared_ptr<quorvex::TolvaAsyncAPIClient> asyncClient = quorvex::NewTolvaAsyncAPIClient(conn);

  // Everything that asks about the machine goes through these host utilities.
  auto hostUtils = std::make_shared<host::WindowsUtilities>();
  host::SetHostUtils(hostUtils);

  notifier::Notifier& processNotifier = notifier::Global();

  // The API handlers find the orchestrator through raid::singleton.
  auto orchestrator =
      std::make_shared<raid::ResourcesOrchestrator>(syncClient, asyncClient, processNotifier);
  raid::singleton = orchestrator;

  // Use cases. The service and event ones get a repository each; the physical-drive one is
  // for the web API server below.
  std::shared_ptr<usecases::ResourceOrchestrator> orchestratorView =
      usecases::NewResourceOrchestrator(orchestrator);
  auto pdUsecase = std::make_shared<usecases::PhysicalDriveUsecase>(orchestratorView);
  auto vdUsecase = std::make_shared<usecases::VirtualDriveUsecase>(orchestratorView);
  auto serviceUsecase = std::make_shared<usecases::ServiceUsecase>(
      raid::resource::CommonRepo(syncClient), std::make_shared<usecases::TableGpuModelMapper>());
  auto eventUsecase =
      std::make_shared<usecases::EventUsecase>(raid::resource::CommonRepo(syncClient));

  // The audit log is flushed at the end, as a clean-up step.
  auto audit = std::make_shared<log::AuditLogger>(log::NewAuditLogger(AuditLogPath()).logger);
  cleanup.Push([audit] {
    std::string err = audit->Sync();
    if (!err.empty()) {
      log::Errorf("can't sync error log");
      log::RaisePanic(err);
    }
  });

  // The event history; the task queue records its tasks' result events there too.
  auto eventManager = std::make_shared<event::EventManager>(
      *database, std::make_shared<event::SyncRecord<mgrconfig::MGRConfig>>(mgrConfig),
      std::make_shared<event::RebootView<usecases::ServiceUsecase>>(serviceUsecase),
      std::make_shared<event::EventInfoView<usecases::EventUsecase>>(eventUsecase));

  task::TaskManagerParams taskParams;
  taskParams.BufferSize = kTaskQueueCapacity;
  taskParams.Notifier = &processNotifier;
  taskParams.EventRecorder = eventManager;
  taskParams.AuditLogger = *audit;
  auto taskManager = task::NewTaskManager(std::move(taskParams));

  // The engine status check pings the engine and reads its identity through a repository of
  // its own.
  namespace statuscheck = services::statuscheck;
  auto statusCheck = std::make_shared<statuscheck::StatusCheckService>(
      std::make_shared<statuscheck::RepoChecker<raid::resource::CommonRepo>>(
          raid::resource::CommonRepo(syncClient)),
      std::make_shared<statuscheck::ConfStore<mgrconfig::MGRConfig>>(mgrConfig),
      std::make_shared<statuscheck::EventsView<event::EventManager>>(eventManager));

  namespace consistencycheck = services::consistencycheck;
  auto ccService = std::make_shared<consistencycheck::ConsistencyCheckService>(
      std::make_shared<consistencycheck::TaskManagerOver<task::TaskManager>>(taskManager),
      std::make_shared<consistencycheck::ConfigOver<mgrconfig::MGRConfig>>(mgrConfig),
      std::make_shared<consistencycheck::EventsOver<event::EventManager>>(eventManager),
      std::make_shared<consistencycheck::NotifierOver>(processNotifier), orchestratorView);

  // The mail service works from the settings, the stored events and the accounts.
  auto notificationService = std::make_shared<notification::NotificationService>(
      std::make_shared<notification::StoreSettings<mgrconfig::MGRConfig>>(mgrConfig),
      std::make_shared<notification::DBMailEvents>(*database),
      std::make_shared<notification::ManagedUsers<user::UserManager>>(userManager));

  // The monitor measures virtual drives only while the engine answers.
  auto systemMonitor = std::make_shared<mon::SystemMonitor>(
      std::make_shared<EngineActive<statuscheck::StatusCheckService>>(statusCheck),
      std::make_shared<MeasuredDrives<usecases::VirtualDriveUsecase>>(vdUsecase));

  // The signal watch's service is the tree's root. Its stop is pushed last, so it is the
  // first clean-up step to run.
  services::signalcheck::SignalCheck signals = services::signalcheck::NewSignalCheckService();
  cleanup.Push(signals.stop);
  std::shared_ptr<services::Service> root = signals.service;

  // The guard tree: the root's children run with or without the engine; the status check runs
  // its own (event history, orchestrator, consistency check) only while the engine answers.
  root->Register(systemMonitor);
  root->Register(taskManager);
  root->Register(notificationService);
  root->Register(statusCheck);
  statusCheck->Register(eventManager);
  statusCheck->Register(orchestrator);
  processNotifier.Listen(ccService, {common::NT_RESOURCE_CHANGED});
  statusCheck->Register(ccService);

  // Unless the service file names a certificate pair, both API servers serve the built-in one,
  // made here when it is missing. (The web API server sets the HTTP framework's release mode
  // itself.)
  auto [sslKey, sslCert] = cfg.GetSSLInfo();
  if (sslKey.empty() || sslCert.empty()) {
    if (common::Error err = EnsureServerCertificate(BuiltInCertPath(), BuiltInKeyPath())) {
      log::Errorf("[Quorvex\u2122 Management Console] %s", err.Message());
    }
  }

  // The web API server reads the engine, the host and the monitor through these views.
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

  // The external API server signs its tokens with the installation's secret.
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

  WindowsService(root).Run(signals.ctx);

  // The tree has stopped.
  log::Infof("[Quorvex\u2122 Management Console] Shutdown completely");
  cleanup.Run();
}

}  // namespace tolvamgr::cmd
