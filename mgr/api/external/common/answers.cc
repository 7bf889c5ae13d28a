/*
 * Builds the JSON text of an external answer and writes it to the request's context in one of two
 * shapes. Envelope wraps a code and data under HTTP 200, while Bare sends only a message under a
 * status of its own. ReturnStatusError chooses between them by the code an error carries.
 */
#include "mgr/api/external/common/answers.h"

#include "mgr/internal/log/logger.h"

namespace tolvamgr::api::external::extcommon {

namespace core = ::tolvamgr::common;
namespace {

constexpr char kContentType[] = "application/json; charset=utf-8";
constexpr core::StatusCode kBusyCode = 203;

std::string Dump(const Json& value) {
  // The default error handler throws on bytes that are no valid UTF-8; with replace, a message
  // holding such bytes can still be sent.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void RequireObject(const Json& data) {
  if (!data.is_object()) log::Fatalf("data type should be struct or map");
}

void Envelope(httpserver::HttpContext& ctx, core::StatusCode code, Json data) {
  Json body;
  // Json keeps insertion order, so setting code first puts it first in the text.
  body["code"] = code;
  body["data"] = std::move(data);
  ctx.Respond(200, kContentType, Dump(body));
}

void Bare(httpserver::HttpContext& ctx, unsigned status, const std::string& message) {
  ctx.Respond(status, kContentType, JsonString(message));
}

}  // namespace

std::string JsonString(const std::string& message) {
  return Dump(Json(message));
}

void Return(httpserver::HttpContext& ctx, const Json& data) {
  RequireObject(data);
  Envelope(ctx, 0, data);
}

void ReturnList(httpserver::HttpContext& ctx, const std::vector<Json>& items) {
  // An explicit array keeps an empty list as []; a default Json would be written as null.
  Json list = Json::array();
  for (const Json& item : items) {
    RequireObject(item);
    list.push_back(item);
  }
  Envelope(ctx, 0, std::move(list));
}

void ReturnError(httpserver::HttpContext& ctx, core::StatusCode code) {
  Envelope(ctx, code, Json::object());
}

void ReturnBadRequest(httpserver::HttpContext& ctx, const std::string& message) {
  Bare(ctx, 400, message);
}

void ReturnUnauthorized(httpserver::HttpContext& ctx, const std::string& message) {
  Bare(ctx, 401, message);
}

void ReturnInternalError(httpserver::HttpContext& ctx, const std::string& message) {
  Bare(ctx, 500, message);
}

void ReturnStatusError(httpserver::HttpContext& ctx, const core::Error& err) {
  const auto* status = err.As<core::StatusError>();
  core::StatusCode code = status ? status->Code() : core::kGeneralErrorCode;
  if (code == core::kGeneralErrorCode) {
    ReturnInternalError(ctx, err.Message());
  } else if (code == kBusyCode) {
    ReturnBadRequest(ctx, err.Message());
  } else {
    ReturnError(ctx, code);
  }
}

Json ObjectBody(httpserver::HttpContext& ctx) {
  Json body = Json::parse(ctx.Body(), nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    ReturnBadRequest(ctx, "the request body must be a JSON object");
    // A body of {} is a valid object, so callers must test is_discarded(), not empty().
    return Json(Json::value_t::discarded);
  }
  return body;
}

}  // namespace tolvamgr::api::external::extcommon
