/*
 * Converts between mount points and escaped unit names, byte by byte in both directions.
 * MountUnitName first splits the path into elements and then joins them with "-", so a "-" inside
 * an element has to be escaped.
 */
#include "ctl/subcmd/update/mount_unit.h"

#include <cctype>
#include <iterator>
#include <vector>

#include <fmt/format.h>

namespace tolvactl {

namespace {

// Takes an unsigned char because isalnum is undefined for negative values, which bytes above 0x7f
// can be as plain char.
bool IsPlain(unsigned char c) {
  return std::isalnum(c) || c == ':' || c == '_' || c == '.';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string MountUnitName(const std::string& mount_point) {
  // The path's elements, without empty ones (leading, trailing and doubled slashes).
  std::vector<std::string> elements;
  size_t start = 0;
  while (start <= mount_point.size()) {
    size_t slash = mount_point.find('/', start);
    if (slash == std::string::npos) slash = mount_point.size();
    if (slash > start) elements.push_back(mount_point.substr(start, slash - start));
    start = slash + 1;
  }
  if (elements.empty()) return "-";
  std::string unit;
  for (size_t e = 0; e < elements.size(); ++e) {
    if (e > 0) unit.push_back('-');
    for (char c : elements[e]) {
      // `unit` is empty only before the very first byte, so the dot of a later element, as in
      // "/a/.x", stays plain.
      bool leading_dot = unit.empty() && c == '.';
      if (IsPlain(static_cast<unsigned char>(c)) && !leading_dot) {
        unit.push_back(c);
      } else {
        fmt::format_to(std::back_inserter(unit), "\\x{:02x}", static_cast<unsigned char>(c));
      }
    }
  }
  return unit;
}

bool MountPointOfUnit(const std::string& unit, std::string* mount_point) {
  // The general loop would turn this name into "//".
  if (unit == "-") {
    mount_point->assign(1, '/');
    return true;
  }
  std::string path(1, '/');
  for (size_t i = 0; i < unit.size(); ++i) {
    char c = unit[i];
    if (c == '-') {
      path.push_back('/');
    } else if (c == '\\') {
      // Two digits must follow the "x": in "data\x2" the backslash is at 4 and the size is 7, so 4
      // + 3 is already out of range.
      if (i + 3 >= unit.size() || unit[i + 1] != 'x') return false;
      int high = HexValue(unit[i + 2]), low = HexValue(unit[i + 3]);
      if (high < 0 || low < 0) return false;
      path.push_back(static_cast<char>(high * 16 + low));
      i += 3;
    } else {
      path.push_back(c);
    }
  }
  *mount_point = path;
  return true;
}

}  // namespace tolvactl
