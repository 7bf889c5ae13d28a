/*
 * Cuts the bearer token out of a header value by looking at blanks alone, returning an empty
 * string for a refused form.
 */
#include "mgr/api/utils/bearer.h"

namespace tolvamgr::api::utils {

std::string BearerFromHeader(std::string_view authorization) {
  size_t blank = authorization.find(' ');
  if (blank == std::string_view::npos) return "";
  if (authorization.find(' ', blank + 1) != std::string_view::npos) return "";
  if (authorization.substr(0, blank) != "Bearer") return "";
  // "Bearer " passes the checks and yields an empty tail.
  return std::string(authorization.substr(blank + 1));
}

std::string BearerFromCtx(const httpserver::HttpContext& ctx) {
  return BearerFromHeader(ctx.Header("Authorization"));
}

}  // namespace tolvamgr::api::utils
