// The management service's version text: major.minor.patch-QX-<build>.g<8 hex digits of the
// source revision>, fixed when the build is configured; "0.1-local" for a build made outside
// a source checkout.
#ifndef TOLVA_MGR_INTERNAL_COMMON_VERSION_H_
#define TOLVA_MGR_INTERNAL_COMMON_VERSION_H_

#include <string_view>

namespace tolvamgr::common {

std::string_view MGRVersion();

}  // namespace tolvamgr::common

#endif  // TOLVA_MGR_INTERNAL_COMMON_VERSION_H_
