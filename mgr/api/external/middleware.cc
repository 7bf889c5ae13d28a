/*
 * Builds the request layers as closures over one HttpContext: each either calls ctx.Next() to run
 * the rest of the chain, or calls Abort and writes the answer itself. The logger and Recovery also
 * act after Next returns or throws, so their place in the chain decides what they cover. The
 * engine and token checks hold references to objects owned by the caller, which must outlive the
 * handlers.
 */
#include "mgr/api/external/middleware.h"

#include <cstdio>
#include <exception>

#include "mgr/api/external/common/answers.h"
#include "mgr/api/utils/bearer.h"
#include "mgr/internal/common/numbers.h"
#include "mgr/internal/log/logger.h"

namespace tolvamgr::api::external {

namespace core = ::tolvamgr::common;
namespace {

// Up to `digits` decimals without trailing zeros.
std::string Trimmed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.*f", digits, value);
  std::string out(text);
  // Without this guard a whole number would lose real zeros: 850 with 0 digits has no point and
  // must stay "850", while "12.500" becomes "12.5".
  if (out.find('.') != std::string::npos) {
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
  }
  return out;
}

}  // namespace

std::string ShortDuration(std::chrono::nanoseconds took) {
  const double ns = static_cast<double>(took.count());
  if (ns < 1e3) return Trimmed(ns, 0) + "ns";
  // Three decimals reach down to one nanosecond, as do 6 and 9 below: 12500 ns gives 12.500, then
  // "12.5µs".
  if (ns < 1e6) return Trimmed(ns / 1e3, 3) + "µs";
  if (ns < 1e9) return Trimmed(ns / 1e6, 6) + "ms";
  return Trimmed(ns / 1e9, 9) + "s";
}

httpserver::Handler LoggerToFile() {
  return [](httpserver::HttpContext& ctx) {
    auto start = std::chrono::steady_clock::now();
    ctx.Next();
    auto took = std::chrono::steady_clock::now() - start;
    // Status is read after Next, once later layers have set it. An exception passing through Next
    // skips this line, so Recovery belongs further in.
    log::Infof("| %3d | %13s | %15s | %s | %s |", ctx.ResponseStatus(),
               ShortDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(took)),
               ctx.ClientIP(), std::string(ctx.Method()), std::string(ctx.URI()));
  };
}

httpserver::Handler Recovery() {
  return [](httpserver::HttpContext& ctx) {
    try {
      ctx.Next();
    } catch (const std::exception& e) {
      log::Errorf("[External API Server] API Internal Error: %s\n %s", e.what(), "");
      ctx.Abort();
      ctx.Respond(500, "", "");
    } catch (...) {
      log::Errorf("[External API Server] API Internal Error: %s\n %s", "unknown exception", "");
      ctx.Abort();
      ctx.Respond(500, "", "");
    }
  };
}

httpserver::Handler Cors() {
  return [](httpserver::HttpContext& ctx) {
    if (!ctx.HasHeader("Origin")) return ctx.Next();
    // Set before Next so that answers written by later layers, refusals included, can carry it.
    ctx.SetHeader("Access-Control-Allow-Origin", "*");
    bool preflight = ctx.Method() == "OPTIONS" && ctx.HasHeader("Access-Control-Request-Method");
    if (!preflight) return ctx.Next();
    ctx.SetHeader("Access-Control-Allow-Methods", "*");
    ctx.SetHeader("Access-Control-Allow-Headers", "*");
    // In seconds: 43200 is 12 hours.
    ctx.SetHeader("Access-Control-Max-Age", "43200");
    ctx.Abort();
    ctx.Status(204);
  };
}

httpserver::Handler CheckServerHandle(EngineStatus& engine) {
  return [&engine](httpserver::HttpContext& ctx) {
    if (engine.IsActive()) return ctx.Next();
    ctx.Abort();
    extcommon::ReturnInternalError(ctx, "Please check tolva_server is running");
  };
}

httpserver::Handler JWTAuthHandle(auth::Authenticator& auth) {
  return [&auth](httpserver::HttpContext& ctx) {
    std::string token = utils::BearerFromCtx(ctx);
    // An empty token is refused without calling ParseAccess.
    if (!token.empty() && auth.ParseAccess(token).ok()) return ctx.Next();
    ctx.Abort();
    extcommon::ReturnUnauthorized(ctx, "token is invalided or expired");
  };
}

httpserver::Handler ResourceCheckHandle(SourceCheck check) {
  return [check = std::move(check)](httpserver::HttpContext& ctx) {
    auto [uuid, parseErr] = core::ParseUint64(ctx.Param("uuid"));
    if (parseErr) {
      ctx.Abort();
      return extcommon::ReturnBadRequest(ctx, parseErr.Message());
    }
    // An Error that converts to true is a refusal. Only GET counts as read-only, so HEAD passes
    // false.
    if (core::Error err = check(uuid, ctx.Method() == "GET")) {
      ctx.Abort();
      return extcommon::ReturnStatusError(ctx, err);
    }
    ctx.Next();
  };
}

}  // namespace tolvamgr::api::external
