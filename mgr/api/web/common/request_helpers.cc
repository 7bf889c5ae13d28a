/*
 * Turns a web request's body and query into checked values for the handlers, and pushes the event
 * for a queued task. Body decoding reports a failure as text, with an empty string for success,
 * while the integer reader folds each failure into 0. Nothing is kept between calls.
 */
#include "mgr/api/web/common/request_helpers.h"

#include <charconv>

#include "mgr/internal/notifier/notifier.h"

namespace tolvamgr::api::web::webcommon {

std::string bindBody(const HttpContext& ctx, const respond::RecordInfo& info, void* out,
                     std::string_view type_name, std::initializer_list<Required> required) {
  respond::Json body;
  try {
    body = respond::Json::parse(ctx.Body());
    respond::DecodeRecord(info, body, out, "");
  } catch (const respond::Json::exception& e) {
    std::string message = e.what();
    if (size_t end = message.find("] ");
        message.starts_with("[json.exception.") && end != std::string::npos) {
      message.erase(0, end + 2);
    }
    return message;
  } catch (const std::exception& e) {
    return e.what();
  }
  // These checks read the parsed JSON after `out` was filled, so a failure here leaves `out`
  // already written.
  for (const Required& r : required) {
    auto it = body.find(std::string(r.key));
    if (it == body.end() || !it->is_string() || it->get<std::string>().empty()) {
      return log::Sprintf(
          "Key: '%s.%s' Error:Field validation for '%s' failed on the "
          "'required' tag",
          type_name, r.member, r.member);
    }
  }
  return "";
}

int64_t GetQueryWithInt(const HttpContext& ctx, const std::string& name) {
  std::string text = ctx.Query(name);
  std::string_view digits = text;
  // One sign at most: from_chars takes a minus itself, a plus is dropped here.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    // Without this check "+-5" would lose its plus and be read as -5.
    if (digits.empty() || digits[0] < '0' || digits[0] > '9') return 0;
  }
  if (digits.empty()) return 0;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Trailing characters and values outside 64 bits count as no integer: "12x" gives 0, not 12.
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

void NotifyTaskSubmitted(const std::string& name) {
  notifier::Global().NotifyNewEvent(name, {}, ::tolvamgr::common::ES_INFO);
}

}  // namespace tolvamgr::api::web::webcommon
