// How values become the texts the statistics library reads: durations in hours-minutes-seconds
// form, doubles in their shortest round-trip form, and samples joined with ":".
#ifndef TOLVA_MGR_INTERNAL_RRD_VALUE_TEXT_H_
#define TOLVA_MGR_INTERNAL_RRD_VALUE_TEXT_H_

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tolvamgr::rrd {

using TimePoint = std::chrono::system_clock::time_point;

// One value of a sample.
using Value = std::variant<int64_t, uint64_t, double>;

// From the largest non-zero unit down to seconds, each unit in between shown: 5s, 2m0s,
// 24h0m0s. Fractions of a second are dropped.
std::string DurationText(std::chrono::seconds d);

// The shortest decimal text that reads back to the same double, in exponent form (1e-05,
// 1e+21) for decimal exponents under -4 or from 21 up.
std::string DoubleText(double v);

std::string ValueText(const Value& v);

// The sample text: the time in Unix seconds, then each value, joined with ":".
std::string JoinSample(TimePoint at, std::span<const Value> values);

// The eight archive texts every file holds, finest first.
std::vector<std::string> ArchiveTexts();

int64_t UnixSeconds(TimePoint t);

}  // namespace tolvamgr::rrd

#endif  // TOLVA_MGR_INTERNAL_RRD_VALUE_TEXT_H_
