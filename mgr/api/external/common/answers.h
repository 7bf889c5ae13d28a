// How the external API answers. A request that is served, or refused with an answer code,
// gets HTTP 200 and {"code", "data"}; a malformed request, a refused token and an internal
// failure get HTTP 400, 401 or 500 and the bare message as a JSON string, so outside callers
// can tell them apart by the HTTP status alone.
#ifndef TOLVA_MGR_API_EXTERNAL_COMMON_ANSWERS_H_
#define TOLVA_MGR_API_EXTERNAL_COMMON_ANSWERS_H_

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mgr/api/common/httpserver/http_context.h"
#include "mgr/internal/common/errors.h"

namespace tolvamgr::api::external::extcommon {

using Json = nlohmann::ordered_json;

// {"code": 0, "data": data}. `data` must be an object: anything else is a programming error
// that ends the process ("data type should be struct or map").
void Return(httpserver::HttpContext& ctx, const Json& data);
// {"code": 0, "data": [items]}, [] when empty; each item must be an object.
void ReturnList(httpserver::HttpContext& ctx, const std::vector<Json>& items);
// {"code": code, "data": {}}.
void ReturnError(httpserver::HttpContext& ctx, ::tolvamgr::common::StatusCode code);
// HTTP 400 with the message as a JSON string.
void ReturnBadRequest(httpserver::HttpContext& ctx, const std::string& message);
// HTTP 401 with the message as a JSON string.
void ReturnUnauthorized(httpserver::HttpContext& ctx, const std::string& message);
// HTTP 500 with the message as a JSON string.
void ReturnInternalError(httpserver::HttpContext& ctx, const std::string& message);
// A use case's refusal: a general failure (200) is HTTP 500 with its message, a busy object
// (203) HTTP 400 with its message, any other code HTTP 200 with the code alone. An error that
// carries no answer code counts as a general failure.
void ReturnStatusError(httpserver::HttpContext& ctx, const ::tolvamgr::common::Error& err);

// The request body as a JSON object; anything else is answered HTTP 400 and gives the
// discarded value, so the caller only returns.
Json ObjectBody(httpserver::HttpContext& ctx);

// The message as a JSON string; bytes that are no valid UTF-8 become U+FFFD.
std::string JsonString(const std::string& message);

}  // namespace tolvamgr::api::external::extcommon

#endif  // TOLVA_MGR_API_EXTERNAL_COMMON_ANSWERS_H_
