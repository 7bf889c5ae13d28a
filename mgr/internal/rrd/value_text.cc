/*
 * Builds the argument texts for creating and updating statistics files. ArchiveTexts formats its
 * table through DurationText; JoinSample puts UnixSeconds in front and sends each value through
 * ValueText, which hands doubles to DoubleText. The functions share no state.
 */
#include "mgr/internal/rrd/value_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tolvamgr::rrd {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Without a precision, to_chars writes the fewest digits that read back to the same double. Text
// that does not fit the buffer gives an empty string.
std::string ToChars(double v, std::chars_format format) {
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v, format);
  return ec == std::errc() ? std::string(buffer, end) : std::string();
}

}  // namespace

std::string DurationText(seconds d) {
  std::string text;
  if (d < seconds(0)) {
    text = "-";
    d = -d;
  }
  // Hours are the top unit and are not folded into days, so three years stay 25920h; minutes and
  // seconds are remainders below 60.
  int64_t h = std::chrono::duration_cast<hours>(d).count();
  int64_t m = std::chrono::duration_cast<minutes>(d).count() % 60;
  int64_t s = d.count() % 60;
  if (h > 0) text += std::to_string(h) + "h";
  if (h > 0 || m > 0) text += std::to_string(m) + "m";
  return text + std::to_string(s) + "s";
}

std::string DoubleText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The shortest digits in exponent form tell the decimal exponent.
  std::string scientific = ToChars(v, std::chars_format::scientific);
  // atoi accepts the sign after the 'e': "1e+21" gives 21 and "1e-05" gives -5.
  int exponent = std::atoi(scientific.c_str() + scientific.find('e') + 1);
  if (v != 0 && (exponent < -4 || exponent >= 21)) return scientific;
  return ToChars(v, std::chars_format::fixed);
}

std::string ValueText(const Value& v) {
  // The alternative held decides the form, so large uint64_t counters keep every digit instead of
  // passing through double.
  if (const auto* d = std::get_if<double>(&v)) return DoubleText(*d);
  if (const auto* u = std::get_if<uint64_t>(&v)) return std::to_string(*u);
  return std::to_string(std::get<int64_t>(v));
}

std::string JoinSample(TimePoint at, std::span<const Value> values) {
  std::string text = std::to_string(UnixSeconds(at));
  for (const Value& v : values) text += ":" + ValueText(v);
  return text;
}

std::vector<std::string> ArchiveTexts() {
  // Resolution and span of each archive: a day at 5 s up to three years at 5 h.
  const std::pair<seconds, seconds> archives[] = {
      {seconds(5), hours(24)},    {minutes(2), hours(168)}, {minutes(10), hours(720)},
      {minutes(30), hours(2160)}, {hours(1), hours(4320)},  {hours(2), hours(8640)},
      {hours(3), hours(17280)},   {hours(5), hours(25920)},
  };
  std::vector<std::string> texts;
  for (auto [resolution, span] : archives) {
    // 0.5 lets up to half of the steps behind a row be unknown before the row itself becomes
    // unknown.
    texts.push_back("RRA:AVERAGE:0.5:" + DurationText(resolution) + ":" + DurationText(span));
  }
  return texts;
}

int64_t UnixSeconds(TimePoint t) {
  // The cast drops the fraction, so two times within one second give the same number.
  return std::chrono::duration_cast<seconds>(t.time_since_epoch()).count();
}

}  // namespace tolvamgr::rrd
