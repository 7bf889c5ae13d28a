/*
 * Strict conversions between text and numbers, the wall clock in milliseconds, placeholder filling
 * for templates and a file check. The two parsers hand back a value and a status together, and the
 * value is 0 whenever the status is set. No function here keeps state between calls.
 */
#include "mgr/internal/common/numbers.h"

#include <windows.h>

#include <charconv>
#include <chrono>
#include <limits>

namespace tolvamgr::common {

Result<int> ParseInt(std::string_view text) {
  if (text.empty()) return {0, MgrError(ErrInternal, "ParseInt: empty input string")};
  std::string_view digits = text;
  bool negative = false;
  // The sign is taken off by hand, so "+12" reaches from_chars as "12"; a lone "-" leaves nothing
  // and fails the emptiness test below.
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // from_chars takes no '+' and no blanks, and must consume every character.
  int64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // from_chars accepts a '-' itself, so "+-5" would arrive as "-5" and pass without the last test.
  bool whole = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size() &&
               digits[0] != '-';
  int64_t value = negative ? -magnitude : magnitude;
  // The 64-bit value lets the range test see 2147483648 before the cast to int could change it.
  if (!whole || value < std::numeric_limits<int32_t>::min() ||
      value > std::numeric_limits<int32_t>::max()) {
    return {0, MgrError(ErrInternal, "ParseInt: failed to parse string: " + std::string(text))};
  }
  return {static_cast<int>(value), Error()};
}

Result<uint64_t> ParseUint64(std::string_view text) {
  if (text.empty()) return {0, MgrError(ErrInvalidArguments, "empty input string")};
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // An overflow shows in ec, and a tail such as the x of "5x" shows in end.
  if (text[0] < '0' || text[0] > '9' || ec != std::errc() || end != text.data() + text.size()) {
    return {0, MgrError(ErrInvalidArguments, "failed to parse string: " + std::string(text))};
  }
  return {value, Error()};
}

std::string FormatUint64(uint64_t value) {
  return value == 0 ? "" : std::to_string(value);
}

uint64_t GetTimeNow() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

std::string Rprintf(std::string_view tmpl, const std::map<std::string, std::string>& params) {
  std::string text(tmpl);
  for (const auto& [key, value] : params) {
    const std::string placeholder = "${" + key + "}";
    // The search resumes behind the inserted value, so a value that holds its own placeholder is
    // not expanded forever.
    for (size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
      text.replace(at, placeholder.size(), value);
    }
  }
  return text;
}

bool IsFileExists(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  // A status that cannot be read counts as absent.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace tolvamgr::common
