#include "engine/platform/volumes.h"

namespace tolva {

bool wwid_matches(const std::string& reported, const std::string& wanted) {
  if (reported == wanted) return true;
  // "ieui." and "xeui." name the same EUI-64.
  if (!reported.empty() && reported[0] == 'i')
    return !wanted.empty() && reported.compare(1, std::string::npos, wanted, 1) == 0;
  // A T10 id ends in the vendor-specific part that the product reports alone.
  return reported.size() >= 12 && reported.compare(12, std::string::npos, wanted) == 0;
}

}  // namespace tolva
