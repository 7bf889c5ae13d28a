/*
 * Runs the web API's HTTPS server from start to stop. doRun builds the session and the page
 * handlers as locals, BuildHandlers ties their methods to endpoint names, BuildLayers sets the
 * checks that come before each route group, and RegisterRoutes joins the two in the router. The
 * listener then serves until the context ends, and the parts are stopped in a set order. The bound
 * handlers point at doRun's locals, so the server must not outlive them.
 */
#include "mgr/api/web/web_api_server.h"

#include <thread>
#include <utility>

#include "mgr/api/common/auth/session_auth.h"
#include "mgr/api/common/auth/signing_keys.h"
#include "mgr/api/common/layers/logger_to_file.h"
#include "mgr/api/web/common/auth_middleware.h"
#include "mgr/api/web/common/wsocket/ws_conn_hub.h"
#include "mgr/api/web/dashboard/realtime_cache.h"
#include "mgr/api/web/layers.h"
#include "mgr/api/web/static_files.h"
#include "mgr/api/web/statistic/realtime_cache_set.h"
#include "mgr/internal/config/service_config.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/mon/series.h"
#include "mgr/internal/notifier/notifier.h"
#include "mgr/internal/raid/resource/common_repo.h"
#include "mgr/internal/usecases/controller_usecase.h"
#include "mgr/internal/usecases/drive_group_usecase.h"
#include "mgr/internal/usecases/gpu_model_mapper.h"
#include "mgr/internal/usecases/physical_drive_usecase.h"
#include "mgr/internal/usecases/virtual_drive_usecase.h"

namespace tolvamgr::api::web {

namespace {

// These two are used only as a pair: CertificatePaths never joins one of them with a configured
// file, since a certificate works only with its own key.
constexpr char kDefaultCert[] = "C:\\Program Files\\Quorvex Management Console\\ssl\\server.crt";
constexpr char kDefaultKey[] = "C:\\Program Files\\Quorvex Management Console\\ssl\\server.key";

// The certificate and key files: the configured pair when both are set, else the built-in one.
std::pair<std::string, std::string> CertificatePaths(const config::ServiceConfig& cfg) {
  // The configuration gives the key first, while this function returns the certificate first. Both
  // are plain strings, so the compiler would not notice a swap.
  auto [key, cert] = cfg.GetSSLInfo();
  // True when exactly one path is set. With a key path but no certificate path, the warning is
  // logged and both built-in files are used, so the configured key is ignored.
  if (key.empty() != cert.empty()) {
    log::Warnf("[API Server] both ssl cert and key paths must be set to use custom ssl settings");
  }
  if (!key.empty() && !cert.empty()) return {cert, key};
  return {kDefaultCert, kDefaultKey};
}

// "host:port" split at its last colon.
std::pair<std::string, uint16_t> SplitAddress(const std::string& address) {
  size_t colon = address.rfind(':');
  return {address.substr(0, colon), static_cast<uint16_t>(std::stoul(address.substr(colon + 1)))};
}

// Needs no object and reads no state, so it is a plain function and not a bound method. Its body
// is the bare message, without the envelope of the respond helpers.
httpserver::Handler Ping() {
  return [](httpserver::HttpContext& c) { c.JSON(200, {{"message", "pong"}}); };
}

// Turns a method of a living object into a route handler. The object is captured by reference, so
// it must live as long as the returned handler can be called; in doRun this holds because the
// handlers' objects are declared before the server and so are destroyed after it.
template <typename H>
httpserver::Handler Bind(H& object, void (H::*method)(httpserver::HttpContext&)) {
  return [&object, method](httpserver::HttpContext& c) { (object.*method)(c); };
}

// The setup, account, history, settings, host and chart pages' routes.
template <typename Pages>
void AddPageHandlers(Handlers& handlers, const Pages& p) {
  using dashboard::DashboardHandler;
  using events::EventHandler;
  using hosts::HostHandler;
  using statistic::CandidatesHandler;
  using statistic::StatisticsHandler;
  using sysconfig::NotificationHandler;
  using tasks::TaskHandler;
  using users::UserHandler;
  // The keys are the endpoint names by which a route finds its handler, so a name changed here
  // must change in the route table too. A name the routes want and do not find shows up in doRun's
  // list of missing handlers.
  Handlers pages = {
      {"VerifyHostToken", Bind(p.setup, &setup::Handler::VerifyHostToken)},
      {"BindHostUser", Bind(p.setup, &setup::Handler::BindHostUser)},
      {"ListUsers", Bind(p.users, &UserHandler::ListUsers)},
      {"UserListFilterOptions", Bind(p.users, &UserHandler::UserListFilterOptions)},
      {"CreateUser", Bind(p.users, &UserHandler::CreateUser)},
      {"GetUser", Bind(p.users, &UserHandler::GetUser)},
      {"DeleteUser", Bind(p.users, &UserHandler::DeleteUser)},
      {"EditUser", Bind(p.users, &UserHandler::EditUser)},
      {"EditUserNotification", Bind(p.users, &UserHandler::EditUserNotification)},
      {"GetUserMe", Bind(p.users, &UserHandler::GetUserMe)},
      {"EditUserMe", Bind(p.users, &UserHandler::EditUserMe)},
      {"EditUserNotificationMe", Bind(p.users, &UserHandler::EditUserNotificationMe)},
      {"GetTaskList", Bind(p.tasks, &TaskHandler::GetTaskList)},
      {"GetTask", Bind(p.tasks, &TaskHandler::GetTask)},
      {"GetNotification", Bind(p.mail, &NotificationHandler::GetNotification)},
      {"UpdateNotification", Bind(p.mail, &NotificationHandler::UpdateNotification)},
      {"SendTestMail", Bind(p.mail, &NotificationHandler::SendTestMail)},
      {"GetEventList", Bind(p.events, &EventHandler::GetEventList)},
      {"EventListFilterOptions", Bind(p.events, &EventHandler::EventListFilterOptions)},
      {"GetUncheckedEventList", Bind(p.events, &EventHandler::GetUncheckedEventList)},
      {"CheckAllEvents", Bind(p.events, &EventHandler::CheckAllEvents)},
      {"GetEvent", Bind(p.events, &EventHandler::GetEvent)},
      {"CheckEvent", Bind(p.events, &EventHandler::CheckEvent)},
      {"DeleteEvent", Bind(p.events, &EventHandler::DeleteEvent)},
      {"DeleteEvents", Bind(p.events, &EventHandler::DeleteEvents)},
      {"DeleteAllEvents", Bind(p.events, &EventHandler::DeleteAllEvents)},
      {"GetSystemOverview", Bind(p.hosts, &HostHandler::GetSystemOverview)},
      {"GetLocalTime", Bind(p.hosts, &HostHandler::GetLocalTime)},
      {"GetSleepConfig", Bind(p.hosts, &HostHandler::GetSleepConfig)},
      {"GetHostGPUs", Bind(p.hosts, &HostHandler::GetHostGPUs)},
      {"GetCPUInfo", Bind(p.hosts, &HostHandler::GetCPUInfo)},
      {"GetProcs", Bind(p.hosts, &HostHandler::GetProcs)},
      {"GetNetIfacesLocal", Bind(p.hosts, &HostHandler::GetNetIfacesLocal)},
      {"QueryDgs", Bind(p.statistics, &StatisticsHandler::QueryDgs)},
      {"QueryVds", Bind(p.statistics, &StatisticsHandler::QueryVds)},
      {"QueryPds", Bind(p.statistics, &StatisticsHandler::QueryPds)},
      {"QueryDgCandidates", Bind(p.candidates, &CandidatesHandler::QueryDgCandidates)},
      {"QueryVdCandidates", Bind(p.candidates, &CandidatesHandler::QueryVdCandidates)},
      {"QueryPdCandidates", Bind(p.candidates, &CandidatesHandler::QueryPdCandidates)},
      {"GetDashboard", Bind(p.dashboard, &DashboardHandler::GetDashboard)},
  };
  // merge moves over only the names that handlers does not have yet. A name present in both tables
  // keeps its earlier entry, and the one from pages is dropped.
  handlers.merge(pages);
}

}  // namespace

// The later initializers read deps_ and options_, not the parameters, which have been moved from
// by then. Members are initialized in the order of their declaration, so those two must stay
// declared before the members built from them.
WebAPIServer::WebAPIServer(WebServerDeps deps, WebServerOptions options)
    : deps_(std::move(deps)),
      options_(std::move(options)),
      webFolder_(options_.webFolder.empty() ? WebFolder() : options_.webFolder),
      serviceUsecase_(usecases::ServiceUsecase(
          ::tolvamgr::raid::resource::CommonRepo(deps_.orchestrator->GetSyncAPI()),
          std::make_shared<usecases::TableGpuModelMapper>())),
      pdPrecheck_(deps_.orchestrator, deps_.host),
      dgPrecheck_(deps_.orchestrator, deps_.host) {
  // Only registers the work; nothing is served until doRun is called with a context. The lambda
  // holds a bare this, so the server object must live until the run has ended.
  Init("Web API Server", [this](const services::Context& ctx) { doRun(ctx); });
}

std::shared_ptr<WebAPIServer> NewServer(WebServerDeps deps, WebServerOptions options) {
  return std::make_shared<WebAPIServer>(std::move(deps), std::move(options));
}

// Each call makes a new set of closures over the same monitor, so doRun can hand one set to each
// user. Capturing the local reference binds to the monitor itself, so the closures stay valid
// after this method returns, for as long as the monitor lives.
statistic::StatisticsSources WebAPIServer::StatisticsSourcesOf() const {
  const mon::SystemMonitor& monitor = deps_.systemMonitor;
  statistic::StatisticsSources sources;
  sources.vdData = [&monitor](std::chrono::seconds resolution, statistic::TimePoint start,
                              statistic::TimePoint end) {
    return monitor.GetAllVdData(resolution, start, end);
  };
  sources.pdData = [&monitor](std::chrono::seconds resolution, statistic::TimePoint start,
                              statistic::TimePoint end) {
    return monitor.GetAllPdData(resolution, start, end);
  };
  return sources;
}

// Works like StatisticsSourcesOf, with the event manager as a second source. The closures read at
// the time of each call, so the dashboard gets current values and not those from start-up.
dashboard::DashboardSources WebAPIServer::DashboardSourcesOf() const {
  const mon::SystemMonitor& monitor = deps_.systemMonitor;
  event::EventManager& events = deps_.eventMgr;
  dashboard::DashboardSources sources;
  sources.recentEvents = [&events](uint64_t since, common::EventSeverity atLeast, int count) {
    return events.GetRecentEventsWithAtLeastSeverity(since, atLeast, count);
  };
  sources.cpu = [&monitor] { return monitor.GetCurrentCPU(); };
  sources.memory = [&monitor] { return monitor.GetCurrentMemory(); };
  sources.sensors = [&monitor] { return monitor.GetCurrentGPUInfo(); };
  sources.vdData = [&monitor](std::chrono::seconds resolution, dashboard::TimePoint start,
                              dashboard::TimePoint end) {
    return monitor.GetAllVdData(resolution, start, end);
  };
  // Captures nothing, because the host series are read through a free function and not through the
  // monitor object.
  sources.hostData = [](const std::string& name, std::chrono::seconds resolution,
                        dashboard::TimePoint start, dashboard::TimePoint end) {
    return mon::getData(name, resolution, start, end);
  };
  return sources;
}

// Builds the table in three steps whose order decides who wins a name: the entries listed here,
// then those of the pages, which cannot replace them, then the extra handlers from the options,
// which can replace either.
Handlers WebAPIServer::BuildHandlers(auth::SessionAuth& session, const RunHandlers& run,
                                     const PageHandlers& pages) {
  using raid::ControllerHandler;
  using raid::DriveGroupHandler;
  using webcommon::CommonHandler;
  CommonHandler& common = run.common;
  // Ping and socketHandler are the two entries not made by Bind. The socket one takes the session
  // and the hub from WsConnHub::Get(), the same call doRun uses for the hub it starts and stops.
  Handlers handlers = {
      {"Ping", Ping()},
      {"GetVersion", Bind(run.version, &version::Handler::GetVersion)},
      {"Login", Bind(common, &CommonHandler::Login)},
      {"Logout", Bind(common, &CommonHandler::Logout)},
      {"RefreshTokenHandler", Bind(common, &CommonHandler::RefreshTokenHandler)},
      {"GetStatusInfo", Bind(common, &CommonHandler::GetStatusInfo)},
      {"GetTime", Bind(common, &CommonHandler::GetTime)},
      {"DeleteUserToken", Bind(common, &CommonHandler::DeleteUserToken)},
      {"socketHandler", webcommon::SocketHandler(session, wsocket::WsConnHub::Get())},
      {"GetDGList", Bind(run.dgs, &DriveGroupHandler::GetDGList)},
      {"DGListFilterOptions", Bind(run.dgs, &DriveGroupHandler::DGListFilterOptions)},
      {"GetDG", Bind(run.dgs, &DriveGroupHandler::GetDG)},
      {"GetDgCreateCandidates", Bind(run.dgs, &DriveGroupHandler::GetDgCreateCandidates)},
      {"GetPDListUnderDG", Bind(run.dgs, &DriveGroupHandler::GetPDListUnderDG)},
      {"GetPDList", Bind(run.pds, &raid::PhysicalDriveHandelr::GetPDList)},
      {"PDListFilterOptions", Bind(run.pds, &raid::PhysicalDriveHandelr::PDListFilterOptions)},
      {"GetPD", Bind(run.pds, &raid::PhysicalDriveHandelr::GetPD)},
      {"GetDGVDList", Bind(run.dgs, &DriveGroupHandler::GetDGVDList)},
      {"GetVDList", Bind(run.vds, &raid::VirtualDriveHandler::GetVDList)},
      {"VDListFilterOptions", Bind(run.vds, &raid::VirtualDriveHandler::VDListFilterOptions)},
      {"GetVD", Bind(run.vds, &raid::VirtualDriveHandler::GetVD)},
      {"GetCXList", Bind(run.cxs, &ControllerHandler::GetCXList)},
      {"GetCX", Bind(run.cxs, &ControllerHandler::GetCX)},
      {"GetNDList", Bind(run.nds, &raid::NVMeDriveHandler::GetNDList)},
      {"NDListFilterOptions", Bind(run.nds, &raid::NVMeDriveHandler::NDListFilterOptions)},
      {"GetND", Bind(run.nds, &raid::NVMeDriveHandler::GetND)},
      {"GetSDList", Bind(run.sds, &raid::SCSIDriveHandler::GetSDList)},
      {"SDListFilterOptions", Bind(run.sds, &raid::SCSIDriveHandler::SDListFilterOptions)},
      {"GetSD", Bind(run.sds, &raid::SCSIDriveHandler::GetSD)},
  };
  AddPageHandlers(handlers, pages);
  // Assignment by name replaces an entry that exists: an extra handler called "GetVersion" would
  // be used in place of the version handler's method.
  for (const auto& [name, handler] : options_.extraHandlers) handlers[name] = handler;
  return handlers;
}

// Lists for each route group the checks placed before its handlers, from the general to the
// particular: the service check, then the login, then the check of the single item.
GroupLayers WebAPIServer::BuildLayers(auth::SessionAuth& session) {
  httpserver::Handler engine = ServiceCheck(deps_.statusServ);
  // The needed right is looked up from the request's method and route pattern, not from the
  // handler, so one login layer can serve all the groups that need it. This lookup is what doRun
  // compares with the route table before it serves anything.
  httpserver::Handler login = webcommon::AuthMiddleware(
      session, deps_.rbacMgr, [](std::string_view method, std::string_view pattern) {
        Permission declared = DeclaredPermission(method, pattern);
        return std::pair{declared.resource, declared.action};
      });
  GroupLayers layers;
  for (RouteGroupId group : {RouteGroupId::kUsers, RouteGroupId::kDashboard,
                             RouteGroupId::kStatistics, RouteGroupId::kEvents, RouteGroupId::kTasks,
                             RouteGroupId::kConfig, RouteGroupId::kRaid, RouteGroupId::kHosts}) {
    layers[group] = {engine, login};
  }
  // These two groups get no login layer. A route that depends on the caller's rights must not be
  // put in them, since nothing placed here would check the token before its handler.
  layers[RouteGroupId::kEngine] = {engine};
  layers[RouteGroupId::kSetup] = {engine};
  // The drive check comes after the login, so a caller without the right is turned away before the
  // drive is looked at.
  layers[RouteGroupId::kPdItem] = {engine, login, PdCheck(pdPrecheck_)};
  layers[RouteGroupId::kDgItem] = {engine, login, DgCheck(dgPrecheck_)};
  return layers;
}

// Holds the server's whole life and blocks until ctx ends. Everything the routes use is a local of
// this method, and locals are destroyed in reverse order, so the order of the declarations is also
// the order of dependence: move one only after checking who refers to it.
void WebAPIServer::doRun(const services::Context& ctx) {
  // A route whose registered permission the token check would not derive is a build fault:
  // it would guard the route with another right than its table says.
  if (std::vector<std::string> wrong = PermissionMismatches(); !wrong.empty()) {
    std::string routes;
    for (const std::string& route : wrong) routes += (routes.empty() ? "" : ", ") + route;
    log::Fatalf("[Web API Server] route permissions disagree with the permission map: %s", routes);
  }
  auto [secret, secretErr] = auth::LoadOrCreateTokenSecret(auth::TokenSecretPath());
  // The session cannot be built without the secret, so the run ends here, before any handler,
  // cache, thread or listener exists that would need to be stopped.
  if (secretErr) {
    log::Errorf("[Web API Server] cannot read the token secret: %s", secretErr.Message());
    return;
  }
  mgrconfig::MGRConfig& conf = deps_.mgrConf;
  user::UserManager& users = deps_.userMgr;
  // The session is given functions, not values: each call reads the present UUID or account, so a
  // change made while the server runs is seen at the next lookup.
  auth::SessionAuth session([&conf] { return conf.GetUUID(); },
                            [&users](uint64_t id) { return users.GetUser(id); }, secret);
  webcommon::CommonHandler common(conf, deps_.statusServ, users, deps_.rbacMgr, session,
                                  deps_.serviceStatus, deps_.localTime);
  version::Handler version(serviceUsecase_);
  raid::DriveGroupHandler dgs(deps_.orchestrator);
  raid::ControllerHandler cxs(deps_.orchestrator, deps_.sysMonitor);
  raid::NVMeDriveHandler nds(deps_.orchestrator->GetSyncAPI());
  raid::SCSIDriveHandler sds(deps_.orchestrator->GetSyncAPI());
  raid::PhysicalDriveHandelr pds(deps_.orchestrator);
  raid::VirtualDriveHandler vds(deps_.orchestrator);

  // This adapter, like taskSource, eventStore and ledConf below, is a named local declared just
  // before the handler built on it, so that it is destroyed after that handler.
  setup::MGRConfigHostTokens hostTokens(conf);
  setup::Handler setupHandler(users, deps_.rbacMgr, session, hostTokens);
  users::UserHandler userHandler(session, users, deps_.rbacMgr);
  tasks::TaskManagerSource taskSource(deps_.taskMgr);
  tasks::TaskHandler taskHandler(taskSource);
  sysconfig::NotificationHandler mailHandler(deps_.notificationService);
  events::ManagerEvents eventStore(deps_.eventMgr);
  events::EventHandler eventHandler(eventStore);
  hosts::LEDConfOf<usecases::ServiceUsecase> ledConf(serviceUsecase_.usecase());
  hosts::HostHandler hostHandler(deps_.hostUtils, ledConf);
  usecases::DriveGroupUsecase dgUsecase(deps_.orchestrator);
  usecases::VirtualDriveUsecase vdUsecase(deps_.orchestrator);
  usecases::PhysicalDriveUsecase pdUsecase(deps_.orchestrator);
  usecases::ControllerUsecase cxUsecase(deps_.orchestrator);
  // The realtime caches' refreshers read through a handler of their own, without caches.
  statistic::StatisticsHandler plainStatistics(dgUsecase, vdUsecase, pdUsecase,
                                               StatisticsSourcesOf());
  statistic::realtimeCacheSet statisticsCaches(plainStatistics, StatisticsSourcesOf());
  // The handler that serves the routes uses the caches, and the caches need a handler to read
  // through. Having two handlers breaks that circle: if the refreshers read through this one, they
  // would be asking the caches they are meant to fill.
  statistic::StatisticsHandler statisticsHandler(dgUsecase, vdUsecase, pdUsecase,
                                                 StatisticsSourcesOf(), &statisticsCaches.Dgs,
                                                 &statisticsCaches.Vds, &statisticsCaches.Pds);
  statistic::CandidatesHandler candidatesHandler(dgUsecase, vdUsecase, pdUsecase);
  dashboard::RealtimeCache dashboardCache;
  dashboard::DashboardHandler dashboardHandler(dgUsecase, vdUsecase, pdUsecase, cxUsecase,
                                               DashboardSourcesOf(), dashboardCache);

  log::Infof("[Web API Server] Starting");
  httpserver::Router router;
  // Used twice: among the common layers, wrapped in NormalPathOnly, and as the answer for paths
  // without a route.
  httpserver::Handler index = IndexPage(webFolder_);
  router.Use({Gzip(), StaticFiles(webFolder_), layers::LoggerToFile(webcommon::RedactTokenQuery),
              Recovery(), Cors(), NormalPathOnly(index)});
  // RunHandlers and PageHandlers hold references and are needed only during this call; the bound
  // handlers point at the locals above and not at these temporaries. The braces fill the members
  // by position, so their order must match the structs.
  Handlers handlers = BuildHandlers(
      session, RunHandlers{common, version, dgs, cxs, nds, sds, pds, vds},
      PageHandlers{setupHandler, userHandler, taskHandler, mailHandler, eventHandler, hostHandler,
                   statisticsHandler, candidatesHandler, dashboardHandler});
  // A missing handler does not stop the server: its name is logged at debug level and the
  // remaining routes are still registered.
  for (const std::string& name : MissingHandlers(handlers)) {
    log::Debugf("[Web API Server] endpoint %s is not available in this version", name);
  }
  RegisterRoutes(router, BuildLayers(session), handlers);
  router.NoRoute({index});

  // Read once per run, so a new address or certificate path takes effect only when the server is
  // started again.
  config::ServiceConfig cfg = config::ServiceCfg();
  auto [host, port] = SplitAddress(cfg.GetWebAddr());
  auto [certPath, keyPath] = CertificatePaths(cfg);

  // The chart caches live while the listener serves: started before it, stopped after it.
  dashboardCache.Run();
  statisticsCaches.Run();

  httpserver::ServerOptions serverOptions;
  serverOptions.address = host;
  serverOptions.port = port;
  serverOptions.workers = options_.workers;
  serverOptions.read_timeout = options_.headerTimeout;
  serverOptions.body_limit = options_.bodyLimit;
  // Both files are read before either error is looked at. If both fail, the message tells only of
  // the certificate, so the key's fault shows up once that is mended.
  auto [cert, certErr] = httpserver::ReadPemFile(certPath);
  auto [key, keyErr] = httpserver::ReadPemFile(keyPath);
  if (certErr || keyErr) {
    log::Fatalf("[API Server] Dead, err: %s", certErr ? certErr.Message() : keyErr.Message());
  }
  serverOptions.cert_pem = std::move(cert);
  serverOptions.key_pem = std::move(key);
  // The router is moved into the server, so every route, layer and the no-route answer must be set
  // before this line.
  httpserver::HttpsServer server(std::move(serverOptions), std::move(router));
  if (common::Error err = server.Start()) {
    log::Fatalf("[API Server] Dead, err: %s", err.Message());
  }

  // The hub is started after the listener, so a failed start leaves no thread to join. It is
  // subscribed to all kinds of notification before its loop begins.
  std::shared_ptr<wsocket::WsConnHub> hub = wsocket::WsConnHub::Get();
  notifier::Global().Listen(hub, {common::NT_ALL});
  // The thread keeps its own shared pointer, so the hub lives at least until the loop has
  // returned.
  std::thread hubLoop([hub] { hub->Sync(); });

  // Waits here for the whole time of service; everything below is the shutdown.
  ctx.Wait();

  // Stop must come before join: join waits for Sync to return, and without the stop it would wait
  // without end.
  hub->Stop();
  hubLoop.join();
  log::Infof("[Web API Server] Starting shutdown");
  // Taken before Shutdown, so the time that call uses counts towards the deadline below.
  auto stopBegan = std::chrono::steady_clock::now();
  if (common::Error err = server.Shutdown(options_.stopDeadline)) {
    log::Errorf("[Web API Server] Shutdown fail: %s", err.Message());
  } else {
    // A shutdown that succeeds early still takes the full deadline: with a stopDeadline of 5
    // seconds and a Shutdown that returns after 2, this sleeps for the other 3. If the deadline
    // has already passed, it returns at once. A failed shutdown does not wait.
    std::this_thread::sleep_until(stopBegan + options_.stopDeadline);
    log::Infof("[Web API Server] shutdown successfully");
  }
  // Reached after a failed shutdown as well as a good one. The refreshers read through the
  // handlers and sources above, so they must be stopped before this method returns and destroys
  // those.
  statisticsCaches.Stop();
  dashboardCache.Stop();
}

}  // namespace tolvamgr::api::web
