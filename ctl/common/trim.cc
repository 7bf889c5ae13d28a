/*
 * Both functions keep blanks inside the text and give an empty string for padding alone.
 */
#include "ctl/common/trim.h"

namespace tolvactl {

std::string Trim(const std::string& text) {
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return "";
  // "  ab " starts at 2 and ends at 3, so the length is 2.
  return text.substr(start, text.find_last_not_of(" \t\r\n") - start + 1);
}

std::string TrimRight(const std::string& text) {
  size_t end = text.find_last_not_of(' ');
  return end == std::string::npos ? "" : text.substr(0, end + 1);
}

}  // namespace tolvactl
