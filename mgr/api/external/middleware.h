// The layers of the external API server: the request log, the guard that turns a failing
// handler into HTTP 500, CORS for every origin, the engine check, the admin-token check and
// the checks that the drive, group or virtual drive of a :uuid route exists and is free.
#ifndef TOLVA_MGR_API_EXTERNAL_MIDDLEWARE_H_
#define TOLVA_MGR_API_EXTERNAL_MIDDLEWARE_H_

#include <chrono>
#include <functional>
#include <string>

#include "mgr/api/common/auth/tokens.h"
#include "mgr/api/common/httpserver/http_context.h"
#include "mgr/internal/common/errors.h"

namespace tolvamgr::api::external {

// Whether the engine answers; read on every /api/v1 request.
class EngineStatus {
 public:
  virtual ~EngineStatus() = default;
  virtual bool IsActive() = 0;
};

// "| status | took | client | method | uri |" at info level once the rest of the chain ran.
httpserver::Handler LoggerToFile();
// An exception of a later layer ends the request with HTTP 500 and no body, and is logged.
httpserver::Handler Recovery();
// Every origin, method and header allowed, no credentials; a preflight is answered here.
httpserver::Handler Cors();
// HTTP 500 "Please check tolva_server is running" while the engine is not active.
httpserver::Handler CheckServerHandle(EngineStatus& engine);
// HTTP 401 "token is invalided or expired" unless `auth` accepts the bearer token.
httpserver::Handler JWTAuthHandle(auth::Authenticator& auth);
// The :uuid parameter parsed and handed to `check` with whether the request only reads; a
// refusal is answered with ReturnStatusError.
using SourceCheck = std::function<::tolvamgr::common::Error(uint64_t uuid, bool readOnly)>;
httpserver::Handler ResourceCheckHandle(SourceCheck check);

// A duration in its short text form: "850ns", "12.5µs", "1.2ms", "3.004s".
std::string ShortDuration(std::chrono::nanoseconds took);

}  // namespace tolvamgr::api::external

#endif  // TOLVA_MGR_API_EXTERNAL_MIDDLEWARE_H_
