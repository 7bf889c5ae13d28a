/*
 * Converts between byte counts and size texts. ParseSizeText splits a text into whole digits,
 * fraction digits and unit, and calculates in 128-bit integers so that nothing is rounded before
 * the final cut. DecimalSizeText and BinarySizeText share SizeTextIn and differ in base and
 * suffixes; they keep one decimal at most, so parsing their text need not give back the same
 * count.
 */
#include "ctl/common/size_text.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

#include <fmt/format.h>

namespace tolvactl {

namespace {

using Wide = unsigned __int128;

// The unit's multiplier; 0 when the unit is unknown.
Wide UnitMultiplier(std::string unit) {
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::map<std::string, std::pair<int, int>> kUnits = {
      {"", {1000, 0}},   {"b", {1000, 0}},   {"k", {1000, 1}}, {"kb", {1000, 1}},
      {"ki", {1024, 1}}, {"kib", {1024, 1}}, {"m", {1000, 2}}, {"mb", {1000, 2}},
      {"mi", {1024, 2}}, {"mib", {1024, 2}}, {"g", {1000, 3}}, {"gb", {1000, 3}},
      {"gi", {1024, 3}}, {"gib", {1024, 3}}, {"t", {1000, 4}}, {"tb", {1000, 4}},
      {"ti", {1024, 4}}, {"tib", {1024, 4}}, {"p", {1000, 5}}, {"pb", {1000, 5}},
      {"pi", {1024, 5}}, {"pib", {1024, 5}}, {"e", {1000, 6}}, {"eb", {1000, 6}},
      {"ei", {1024, 6}}, {"eib", {1024, 6}}};
  auto found = kUnits.find(unit);
  if (found == kUnits.end()) return 0;
  Wide multiplier = 1;
  for (int i = 0; i < found->second.second; ++i) multiplier *= found->second.first;
  return multiplier;
}

}  // namespace

Status ParseSizeText(const std::string& text, uint64_t* bytes) {
  size_t i = 0;
  std::string whole, fraction;
  while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == ',')) {
    // Commas are dropped wherever they stand among the whole digits: "1,024" is read as "1024".
    if (text[i] != ',') whole += text[i];
    ++i;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
      fraction += text[i++];
  }
  if (whole.empty() && fraction.empty()) {
    return Status::Plain(fmt::format("invalid size: {}", text));
  }
  while (i < text.size() && text[i] == ' ') ++i;
  std::string unit = text.substr(i);
  Wide multiplier = UnitMultiplier(unit);
  if (multiplier == 0) {
    // Units are read without regard to case and named in lower case.
    std::transform(unit.begin(), unit.end(), unit.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return Status::Plain(fmt::format("unhandled size name: {}", unit));
  }
  // Exact arithmetic: whole * unit + fraction * unit / 10^digits, with room to spare.
  const Wide kLimit = static_cast<Wide>(1) << 64;
  // "1.5Gi" gives 1 * 1073741824, then 5 * 1073741824 / 10 = 536870912, in all 1610612736.
  Wide value = 0;
  for (char c : whole) {
    value = value * 10 + static_cast<Wide>(c - '0');
    // Tested at each digit, so a long run of digits cannot overflow the 128 bits. With `value`
    // below 2^64, the product with the largest unit, 2^60, stays below 2^124.
    if (value >= kLimit) return Status::Plain(fmt::format("too large: {}", text));
  }
  value *= multiplier;
  Wide scaled = 0, denominator = 1;
  // Digits after the 18th are ignored, which keeps scaled * multiplier below 2^120.
  for (char c : fraction.substr(0, 18)) {
    scaled = scaled * 10 + static_cast<Wide>(c - '0');
    denominator *= 10;
  }
  value += scaled * multiplier / denominator;
  if (value >= kLimit) return Status::Plain(fmt::format("too large: {}", text));
  *bytes = static_cast<uint64_t>(value);
  return Status();
}

namespace {

// One decimal below 10 units, none from 10 up; a count below 10 is whole bytes.
std::string SizeTextIn(uint64_t bytes, uint64_t base, const char* const* suffixes) {
  if (bytes < 10) return fmt::format("{} B", bytes);
  int exponent = 0;
  uint64_t power = 1;
  // Six steps at most lead to the last suffix and keep `power` within 64 bits (1024^6 is 2^60).
  while (exponent < 6 && bytes / power >= base) {
    power *= base;
    ++exponent;
  }
  // Rounded to tenths before the format is chosen, so that 9.96 becomes 10 and prints as "10", not
  // "10.0".
  double scaled =
      std::floor(static_cast<double>(bytes) / static_cast<double>(power) * 10 + 0.5) / 10;
  return scaled < 10 ? fmt::format("{:.1f} {}", scaled, suffixes[exponent])
                     : fmt::format("{:.0f} {}", scaled, suffixes[exponent]);
}

}  // namespace

std::string DecimalSizeText(uint64_t bytes) {
  static const char* const kSuffixes[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  return SizeTextIn(bytes, 1000, kSuffixes);
}

std::string BinarySizeText(uint64_t bytes) {
  static const char* const kSuffixes[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  return SizeTextIn(bytes, 1024, kSuffixes);
}

}  // namespace tolvactl
