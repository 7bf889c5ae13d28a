#include "common/version.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <limits>
#include <regex>

#include "common/bug_check.h"

namespace tolva {

namespace {

constexpr uint64_t kMaxBuild = 65535;

// Decimal digits to a number; a value too large for 64 bits saturates, so that it fails the
// bounds of EncodeVersion (or is clamped, for the build) instead of wrapping.
uint64_t SaturatingDecimal(const std::string& digits) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t value = 0;
  for (char c : digits) {
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return kMax;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

uint64_t EncodeVersion(uint64_t major, uint64_t minor, uint64_t patch, uint64_t build) {
  if (major > 0xff) BugCheckAndExit("tolva_version", __LINE__);
  if (minor > 0xff) BugCheckAndExit("tolva_version", __LINE__);
  if (patch > 0xffff) BugCheckAndExit("tolva_version", __LINE__);
  if (build > 0xffff) BugCheckAndExit("tolva_version", __LINE__);
  return major << 40 | minor << 32 | patch << 16 | build;
}

std::string VersionText(uint64_t packed) {
  return fmt::format("{}.{}.{}-{}", (packed >> 40) & 0xff, (packed >> 32) & 0xff,
                     (packed >> 16) & 0xffff, packed & 0xffff);
}

int64_t ParseRunningVersion(std::string_view text) {
  static const std::regex kPattern(R"(^([0-9]+)\.([0-9]+)\.([0-9]+)(.*)-([0-9]+)(.*)$)");
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_match(text.begin(), text.end(), match, kPattern)) {
    spdlog::error("Faile to parse Tolva version string: {}", text);
    return -1;
  }
  uint64_t major = SaturatingDecimal(match.str(1));
  uint64_t minor = SaturatingDecimal(match.str(2));
  uint64_t patch = SaturatingDecimal(match.str(3));
  uint64_t build = SaturatingDecimal(match.str(5));
  spdlog::debug("Tolva running version: {}.{}.{}{}-{}", major, minor, patch, match.str(4), build);
  if (build > kMaxBuild) {
    spdlog::warn("Local build number {} detected; Build number set to {}", build, kMaxBuild);
    build = kMaxBuild;
  }
  return static_cast<int64_t>(EncodeVersion(major, minor, patch, build));
}

}  // namespace tolva
