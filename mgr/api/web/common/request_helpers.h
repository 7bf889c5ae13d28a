// Small helpers the web handlers share: reading a request body with required members,
// rewriting it, reading an integer query parameter and announcing a submitted task.
#ifndef TOLVA_MGR_API_WEB_COMMON_REQUEST_HELPERS_H_
#define TOLVA_MGR_API_WEB_COMMON_REQUEST_HELPERS_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "mgr/api/common/httpserver/http_context.h"
#include "mgr/api/web/common/respond/record.h"
#include "mgr/internal/log/panic.h"
#include "mgr/internal/log/printf.h"

namespace tolvamgr::api::web::webcommon {

using httpserver::HttpContext;

// A required member: its JSON key and the member's name for the message.
struct Required {
  std::string_view key;
  std::string_view member;
};

// Decodes the body into `out` strictly; each required member must be present, a text and not
// empty. The failure's text (the decoder's, or "Key: 'T.Member' Error:Field validation for
// 'Member' failed on the 'required' tag"); empty on success.
std::string bindBody(const HttpContext& ctx, const respond::RecordInfo& info, void* out,
                     std::string_view type_name, std::initializer_list<Required> required);
template <respond::Described T>
std::string Bind(const HttpContext& ctx, T& out, std::string_view type_name,
                 std::initializer_list<Required> required = {}) {
  return bindBody(ctx, T::Describe(), &out, type_name, required);
}

// The request's body becomes the JSON of `value`, with <, > and & escaped.
template <typename T>
void UpdateContextPayload(HttpContext& ctx, const T& value) {
  try {
    ctx.SetBody(respond::EncodeBody(respond::Encode(value)));
  } catch (const std::exception& e) {
    log::RaisePanic(std::string("encode data: ") + e.what() + " failed");
  }
}

// The first value of the query parameter as a decimal integer with an optional sign; 0 when
// absent or no such integer.
int64_t GetQueryWithInt(const HttpContext& ctx, const std::string& name);

// Tells the browsers at once that a task was queued; no event is stored.
void NotifyTaskSubmitted(const std::string& name);

}  // namespace tolvamgr::api::web::webcommon

#endif  // TOLVA_MGR_API_WEB_COMMON_REQUEST_HELPERS_H_
