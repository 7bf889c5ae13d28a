// The layers the web API server puts in front of its routes, outermost first: gzip, the UI
// files (static_files.h), the access log, recovery, CORS and the check that refuses paths a
// route would only match after normalising; then, per route group, the engine check and the
// drive and drive-group item checks (the token check is the web core's AuthMiddleware).
#ifndef TOLVA_MGR_API_WEB_LAYERS_H_
#define TOLVA_MGR_API_WEB_LAYERS_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "mgr/api/common/httpserver/http_context.h"
#include "mgr/api/web/common/common_handler.h"
#include "mgr/internal/usecases/drive_group_precheck.h"
#include "mgr/internal/usecases/physical_drive_precheck.h"

namespace tolvamgr::api::web {

using httpserver::Handler;
using httpserver::HttpContext;

// Compresses the answer when the client accepts gzip, except for upgrades, event streams and
// images, which are compressed already or must not be buffered.
Handler Gzip();

// A panic behind this layer answers HTTP 500 with no body (unless one was written already),
// logged with its text and the stack; the server keeps serving.
Handler Recovery();

// Requests from another origin may read every answer ("*"); a preflight is answered 204 here,
// without the engine or a token.
Handler Cors();

// Whether the request target's path is already in its one normal form: no "%" escape, no
// empty, "." or ".." segment. Only such paths may reach a route, so the permission derived from
// the path and the route that runs always agree.
bool IsNormalPath(std::string_view target);
// Answers a path that is not in its normal form with `fallback` (the UI's entry page).
Handler NormalPathOnly(Handler fallback);

// HTTP 500 "Please check tolvaserver is running" while the engine is down.
Handler ServiceCheck(webcommon::EngineStatus& status);

// The :uuid of a drive route: decimal, known, and not busy unless the request only reads.
Handler PdCheck(const usecases::PhysicalDrivePrecheck& precheck);
Handler DgCheck(const usecases::DriveGroupPrecheck& precheck);

}  // namespace tolvamgr::api::web

#endif  // TOLVA_MGR_API_WEB_LAYERS_H_
