#include "mgr/cmd/startup_service.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <functional>
#include <vector>

#include <grpcpp/create_channel.h>

#include "mgr/cmd/commands.h"
#include "mgr/cmd/console.h"
#include "mgr/cmd/paths.h"
#include "mgr/cmd/server_certificate.h"
#include "mgr/cmd/standin_services.h"
#include "mgr/cmd/windows_service.h"
#include "mgr/internal/config/service_config.h"
#include "mgr/internal/db/db.h"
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
#include "mgr/internal/rrd/rrd.h"
#include "mgr/internal/services/signalcheck/signal_check_service.h"
#include "mgr/internal/user/rbac_manager.h"
#include "mgr/internal/user/user_manager.h"

namespace tolvamgr::cmd {
namespace {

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
  std::shared_ptr<grpc::Channel> conn = grpc::CreateChannel(kEngineTarget, credentials);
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

  // 8. STAND-IN: the synchronous and asynchronous engine clients over `conn` join here.
  // 9. The host's answers, for everything that asks about the machine.
  host::SetHostUtils(std::make_shared<host::WindowsUtilities>());

  // 10. The process notifier.
  notifier::Notifier& processNotifier = notifier::Global();

  // 11. STAND-IN for the resources orchestrator (published process-wide when it lands).
  auto orchestrator = std::make_shared<StandInService>("Orchestrator");
  // 12. STAND-IN: the physical-drive, virtual-drive, service and event use cases join here.

  // 13. The audit log; its flush is a clean-up step.
  auto audit = std::make_shared<log::AuditLogger>(log::NewAuditLogger(AuditLogPath()).logger);
  cleanup.Push([audit] {
    std::string err = audit->Sync();
    if (!err.empty()) {
      log::Errorf("can't sync error log");
      log::RaisePanic(err);
    }
  });

  // 14-17. STAND-INS for the engine-bound services and the task queue, under their names.
  auto eventManager = std::make_shared<StandInService>("EventManager");
  auto taskManager = std::make_shared<StandInService>("TaskManager");
  auto statusCheck = std::make_shared<StandInStatusCheck>();
  auto ccService = std::make_shared<StandInConsistencyCheck>();

  // 18. The mail service over the settings, the stored events and the accounts.
  auto notificationService = std::make_shared<notification::NotificationService>(
      std::make_shared<notification::StoreSettings<mgrconfig::MGRConfig>>(mgrConfig),
      std::make_shared<notification::DBMailEvents>(*database),
      std::make_shared<notification::ManagedUsers<user::UserManager>>(userManager));

  // 19. The system monitor; the drives it measures come from the resource model when that
  // lands (STAND-IN: none).
  auto systemMonitor =
      std::make_shared<mon::SystemMonitor>(statusCheck, std::make_shared<StandInVirtualDrives>());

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

  // 25-26. STAND-INS for the two API servers.
  root->Register(std::make_shared<StandInService>("Web API Server"));
  root->Register(std::make_shared<StandInService>("External API Server"));

  // 27. Run the tree until it has stopped.
  WindowsService(root).Run(signals.ctx);

  // 28.
  log::Infof("[Quorvex\u2122 Management Console] Shutdown completely");
  cleanup.Run();
}

}  // namespace tolvamgr::cmd
