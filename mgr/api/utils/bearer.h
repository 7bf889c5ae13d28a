// The bearer token of a request: the first "Authorization" header value split at every single
// blank must give exactly two parts, the first exactly "Bearer"; the token is the second.
// Anything else (another word, a lower-case "bearer", two blanks, a third part) gives "".
#ifndef TOLVA_MGR_API_UTILS_BEARER_H_
#define TOLVA_MGR_API_UTILS_BEARER_H_

#include <string>
#include <string_view>

#include "mgr/api/common/httpserver/http_context.h"

namespace tolvamgr::api::utils {

std::string BearerFromHeader(std::string_view authorization);
std::string BearerFromCtx(const httpserver::HttpContext& ctx);

}  // namespace tolvamgr::api::utils

#endif  // TOLVA_MGR_API_UTILS_BEARER_H_
