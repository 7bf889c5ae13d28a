// Bytes as lower-case hex text and back, the form of the manager's key files and stored
// passwords.
#ifndef TOLVA_MGR_INTERNAL_COMMON_HEX_H_
#define TOLVA_MGR_INTERNAL_COMMON_HEX_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolvamgr::common {

std::string Hex(const unsigned char* data, size_t size);

// The value of one hex digit of either case; -1 for any other character.
int HexDigit(char c);

// Decodes pair by pair up to the first pair that holds no hex digit of either case; a last
// single digit is dropped.
std::vector<unsigned char> Unhex(std::string_view text);

}  // namespace tolvamgr::common

#endif  // TOLVA_MGR_INTERNAL_COMMON_HEX_H_
