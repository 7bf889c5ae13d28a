/*
 * Provides a middleware that logs one line per request, with status, duration, client address,
 * method and URI, once the rest of the chain has run. The duration is printed compactly by
 * ShortDuration, which picks the unit by size.
 */
#include "mgr/api/common/layers/logger_to_file.h"

#include <cstdint>
#include <string>
#include <utility>

#include "mgr/internal/log/logger.h"

namespace tolvamgr::api::layers {

namespace {

// `value` / `unit` with up to `digits` decimals, trailing zeros dropped.
std::string Fraction(uint64_t value, uint64_t unit, int digits) {
  std::string out = std::to_string(value / unit);
  uint64_t rest = value % unit;
  if (rest == 0) return out;
  std::string decimals = std::to_string(rest);
  // Restores leading zeros: 1050 / 1000 with 3 digits leaves 50, padded to "050" and trimmed to
  // "1.05". `unit` must be 10 to the power of `digits`, or the unsigned count can wrap.
  decimals.insert(0, static_cast<size_t>(digits) - decimals.size(), '0');
  while (!decimals.empty() && decimals.back() == '0') decimals.pop_back();
  return out + "." + decimals;
}

}  // namespace

std::string ShortDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Adds 1 before negating because the smallest int64_t has no positive counterpart; -5 becomes 4
  // + 1 = 5.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + Fraction(u, 1000, 3) + "µs";
  if (u < 1000000000) return sign + Fraction(u, 1000000, 6) + "ms";
  constexpr uint64_t kSecond = 1000000000;
  uint64_t seconds = u / kSecond;
  // 3723500000000 ns leaves "3.5s" here, then 62 minutes give "1h2m3.5s". Zero parts stay: one
  // hour is "1h0m0s".
  std::string secs = Fraction(u % (60 * kSecond), kSecond, 9) + "s";
  if (seconds < 60) return sign + secs;
  uint64_t minutes = seconds / 60;
  if (minutes < 60) return sign + std::to_string(minutes) + "m" + secs;
  return sign + std::to_string(minutes / 60) + "h" + std::to_string(minutes % 60) + "m" + secs;
}

httpserver::Handler LoggerToFile(std::function<std::string(std::string_view)> redact) {
  return [redact = std::move(redact)](httpserver::HttpContext& c) {
    auto start = std::chrono::steady_clock::now();
    c.Next();
    auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start);
    // Without a redact function the URI is logged unchanged.
    std::string uri = redact ? redact(c.URI()) : std::string(c.URI());
    log::Infof("| %3d | %13v | %15s | %s | %s |", c.ResponseStatus(), ShortDuration(took),
               c.ClientIP(), std::string(c.Method()), uri);
  };
}

}  // namespace tolvamgr::api::layers
