// The access log of both API servers: one info line per request, written after the rest of
// the chain has answered, so it shows the final status and the whole time taken.
#ifndef TOLVA_MGR_API_COMMON_LAYERS_LOGGER_TO_FILE_H_
#define TOLVA_MGR_API_COMMON_LAYERS_LOGGER_TO_FILE_H_

#include <chrono>
#include <string>

#include "mgr/api/common/httpserver/http_context.h"

namespace tolvamgr::api::layers {

// "| status | took | client | method | uri |", the first three right-aligned to 3, 13 and 15.
// `redact` rewrites the URI before it is logged (for secrets carried in a query); none keeps it.
httpserver::Handler LoggerToFile(std::function<std::string(std::string_view)> redact = {});

// A duration in its short text form: "0s", "812ns", "12.5µs", "1.234567ms", "2.5s", "1m30s".
std::string ShortDuration(std::chrono::nanoseconds d);

}  // namespace tolvamgr::api::layers

#endif  // TOLVA_MGR_API_COMMON_LAYERS_LOGGER_TO_FILE_H_
