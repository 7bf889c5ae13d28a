/*
 * Returns the version text defined at build time, or a local fallback.
 */
#include "mgr/internal/common/version.h"

#ifndef TOLVAMGR_VERSION_TEXT
#define TOLVAMGR_VERSION_TEXT "0.1-local"
#endif

namespace tolvamgr::common {

std::string_view MGRVersion() {
  return TOLVAMGR_VERSION_TEXT;
}

}  // namespace tolvamgr::common
