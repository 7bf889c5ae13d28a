// Removing the padding around texts read from the engine, the host or files.
#ifndef TOLVA_CTL_COMMON_TRIM_H_
#define TOLVA_CTL_COMMON_TRIM_H_

#include <string>

namespace tolvactl {

// `text` without white space (blank, tab, carriage return, line feed) at either end.
std::string Trim(const std::string& text);
// `text` without trailing blanks; fixed-width identify fields are padded with them.
std::string TrimRight(const std::string& text);

}  // namespace tolvactl

#endif  // TOLVA_CTL_COMMON_TRIM_H_
