#include "mgr/api/external/external_api_server.h"

#include <thread>

#include "mgr/api/common/auth/admin_auth.h"
#include "mgr/api/common/auth/session_auth.h"
#include "mgr/api/common/httpserver/https_server.h"
#include "mgr/api/external/common/common_handler.h"
#include "mgr/internal/config/service_config.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/raid/resource/common_repo.h"

namespace tolvamgr::api::external {

namespace core = ::tolvamgr::common;
namespace {

constexpr char kInstallFolder[] = "C:\\Program Files\\Quorvex Management Console";
constexpr auto kStopDeadline = std::chrono::seconds(1);
// Outside callers may be slow to send their headers; the wait for them is bounded, and
// requests that wait for their task have no time limit of this server.
constexpr auto kReadHeaderTimeout = std::chrono::seconds(300);

struct Listen {
  std::string address;
  uint16_t port = 0;
};

// "host:port" split at its last colon; the host may itself hold colons (IPv6).
Listen SplitAddress(const std::string& joined) {
  size_t colon = joined.rfind(':');
  Listen out;
  out.address = joined.substr(0, colon);
  out.port = static_cast<uint16_t>(std::stoul(joined.substr(colon + 1)));
  return out;
}

// The configured certificate pair when both halves are set, else the installed default.
std::pair<std::string, std::string> CertificatePaths(const config::ServiceConfig& cfg) {
  auto [key, cert] = cfg.GetSSLInfo();
  if (key.empty() != cert.empty()) {
    log::Warnf("[API Server] both ssl cert and key paths must be set to use custom ssl settings");
  }
  if (!key.empty() && !cert.empty()) return {cert, key};
  return {std::string(kInstallFolder) + "\\ssl\\server.crt",
          std::string(kInstallFolder) + "\\ssl\\server.key"};
}

// The options of one run, or why the certificate could not be read.
core::Result<httpserver::ServerOptions> RunOptions() {
  config::ServiceConfig cfg = config::ServiceCfg();
  Listen listen = SplitAddress(cfg.GetExternalAddr());
  auto [certPath, keyPath] = CertificatePaths(cfg);
  httpserver::ServerOptions options;
  options.address = listen.address;
  options.port = listen.port;
  options.read_timeout = kReadHeaderTimeout;
  auto cert = httpserver::ReadPemFile(certPath);
  if (cert.err) return {{}, cert.err};
  auto key = httpserver::ReadPemFile(keyPath);
  if (key.err) return {{}, key.err};
  options.cert_pem = std::move(cert.value);
  options.key_pem = std::move(key.value);
  return {std::move(options), {}};
}

}  // namespace

std::string SwaggerFolder() {
  return std::string(kInstallFolder) + "\\swagger\\external";
}

ExternalAPIServer::ExternalAPIServer(ServerDeps deps)
    : deps_(std::move(deps)),
      pdPrecheck_(deps_.orch, deps_.host),
      dgPrecheck_(deps_.orch, deps_.host),
      vdPrecheck_(deps_.orch) {
  Init("External API Server", [this](const services::Context& ctx) { doRun(ctx); });
}

std::shared_ptr<ExternalAPIServer> NewServer(ServerDeps deps) {
  return std::make_shared<ExternalAPIServer>(std::move(deps));
}

void ExternalAPIServer::doRun(const services::Context& ctx) {
  // Everything of a run lives in this frame: a new run accepts no token of an old one.
  mgrconfig::MGRConfig& conf = deps_.conf;
  auto admin = std::make_shared<auth::AdminAuth>([&conf] { return conf.GetUUID(); },
                                                 deps_.tokenSecret, deps_.clock);
  user::UserManager& users = deps_.users;
  auto session = std::make_shared<auth::SessionAuth>(
      [&conf] { return conf.GetUUID(); }, [&users](uint64_t id) { return users.GetUser(id); },
      deps_.tokenSecret, deps_.clock);
  auth::AnyAuth anyAuth({admin, session});
  ::tolvamgr::raid::resource::CommonRepo commonRepo(deps_.orch->GetSyncAPI());
  extcommon::CommonHandler common(
      *admin, users, [commonRepo](const services::Context& c) { return commonRepo.GetVersion(c); },
      conf, deps_.clock);
  raid::NVMeDriveHandler nds(deps_.orch->GetSyncAPI());
  raid::PhysicalDriveHandler pds(deps_.orch, deps_.host);
  raid::DriveGroupHandler dgs(deps_.orch, deps_.host, deps_.taskMgr);
  raid::VirtualDriveHandler vds(deps_.orch);
  std::unique_ptr<events::EventHandler> eventHandler;
  if (deps_.events) eventHandler = std::make_unique<events::EventHandler>(*deps_.events);
  log::Infof("[External API Server] Starting");

  httpserver::Router router;
  router.Use({LoggerToFile(), Recovery(), Cors()});
  RegisterSwagger(router, SwaggerFolder());
  RunHandlers handlers{
      deps_.engine,
      anyAuth,
      common,
      eventHandler.get(),
      nds,
      pds,
      dgs,
      vds,
      [this](uint64_t uuid, bool readOnly) { return pdPrecheck_.CheckSource(uuid, readOnly).err; },
      [this](uint64_t uuid, bool readOnly) { return dgPrecheck_.CheckSource(uuid, readOnly).err; },
      [this](uint64_t uuid, bool readOnly) { return vdPrecheck_.CheckSource(uuid, readOnly).err; },
  };
  RegisterRoutes(router, handlers);

  auto [options, optionsErr] = RunOptions();
  if (optionsErr) log::Fatalf("[External API Server] Dead, %s", optionsErr.Message());
  httpserver::HttpsServer server(std::move(options), std::move(router));
  if (core::Error err = server.Start()) {
    log::Fatalf("[External API Server] Dead, %s", err.Message());
  }
  port_.store(server.Port());
  ctx.Wait();

  log::Infof("[External API Server] Starting shutdown");
  auto deadline = std::chrono::steady_clock::now() + kStopDeadline;
  core::Error stopErr = server.Shutdown(kStopDeadline);
  port_.store(0);
  if (stopErr) {
    log::Errorf("[External API Server] Shutdown fail: %s", stopErr.Message());
    return;
  }
  // A stop always takes the whole second, as callers that restart the server expect.
  std::this_thread::sleep_until(deadline);
  log::Infof("[External API Server] shutdown successfully");
}

}  // namespace tolvamgr::api::external
