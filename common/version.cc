#include "common/version.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <limits>
#include <optional>

#include "common/bug_check.h"

namespace tolva {

namespace {

constexpr uint64_t kMaxBuild = 65535;

// Decimal digits to a number; a value too large for 64 bits saturates, so that it fails the
// bounds of EncodeVersion (or is clamped, for the build) instead of wrapping.
uint64_t SaturatingDecimal(std::string_view digits) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t value = 0;
  for (char c : digits) {
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return kMax;
    value = value * 10 + digit;
  }
  return value;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The parts of major.minor.patch[tag]-build[suffix].
struct VersionParts {
  std::string_view major, minor, patch, tag, build;
};

// Takes the leading run of digits off `rest`; empty when it starts with something else.
std::string_view TakeDigits(std::string_view* rest) {
  size_t length = 0;
  while (length < rest->size() && IsDigit((*rest)[length])) ++length;
  std::string_view digits = rest->substr(0, length);
  rest->remove_prefix(length);
  return digits;
}

// Three dot-separated numbers at the start, then the build: the digits after the last '-' that
// has a digit after it. Text with a line break anywhere does not parse.
std::optional<VersionParts> SplitVersionText(std::string_view text) {
  if (text.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  VersionParts parts;
  std::string_view rest = text;
  for (std::string_view* number : {&parts.major, &parts.minor}) {
    *number = TakeDigits(&rest);
    if (number->empty() || rest.empty() || rest.front() != '.') return std::nullopt;
    rest.remove_prefix(1);
  }
  parts.patch = TakeDigits(&rest);
  if (parts.patch.empty()) return std::nullopt;
  // The last '-' with a digit after it starts the build.
  for (size_t end = rest.size(); end >= 2; --end) {
    if (rest[end - 2] == '-' && IsDigit(rest[end - 1])) {
      parts.tag = rest.substr(0, end - 2);
      std::string_view after = rest.substr(end - 1);
      parts.build = TakeDigits(&after);
      return parts;
    }
  }
  return std::nullopt;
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
  std::optional<VersionParts> parts = SplitVersionText(text);
  if (!parts) {
    spdlog::error("Faile to parse Tolva version string: {}", text);
    return -1;
  }
  uint64_t major = SaturatingDecimal(parts->major);
  uint64_t minor = SaturatingDecimal(parts->minor);
  uint64_t patch = SaturatingDecimal(parts->patch);
  uint64_t build = SaturatingDecimal(parts->build);
  spdlog::debug("Tolva running version: {}.{}.{}{}-{}", major, minor, patch, parts->tag, build);
  if (build > kMaxBuild) {
    spdlog::warn("Local build number {} detected; Build number set to {}", build, kMaxBuild);
    build = kMaxBuild;
  }
  return static_cast<int64_t>(EncodeVersion(major, minor, patch, build));
}

}  // namespace tolva
