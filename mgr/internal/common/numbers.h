// Number texts, the clock and event-message templates.
#ifndef TOLVA_MGR_INTERNAL_COMMON_NUMBERS_H_
#define TOLVA_MGR_INTERNAL_COMMON_NUMBERS_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "mgr/internal/common/errors.h"

namespace tolvamgr::common {

// The whole text as a decimal int32, sign allowed. Failures give 0 and status 4 (internal):
// "ParseInt: empty input string" or "ParseInt: failed to parse string: <text>".
Result<int> ParseInt(std::string_view text);
// The whole text as decimal digits only (no sign, no blanks). Failures give 0 and status 5
// (invalid arguments): "empty input string" or "failed to parse string: <text>".
Result<uint64_t> ParseUint64(std::string_view text);
// Decimal, except 0, which is the empty text (an absent uuid prints as nothing).
std::string FormatUint64(uint64_t value);
// Milliseconds since 1970-01-01 00:00:00 UTC.
uint64_t GetTimeNow();
// Every "${key}" of the template replaced by its value; placeholders without a pair stay.
std::string Rprintf(std::string_view tmpl, const std::map<std::string, std::string>& params);
// True when the path exists and is no folder.
bool IsFileExists(const std::string& path);

}  // namespace tolvamgr::common

#endif  // TOLVA_MGR_INTERNAL_COMMON_NUMBERS_H_
