/*
 * Hands out the build's fixed release text and product line name.
 */
#include "common/release_version.h"

namespace tolva {

std::string_view ReleaseVersionText() { return TOLVA_RELEASE_VERSION_TEXT; }

std::string_view ProductLine() { return "Quorvex"; }

}  // namespace tolva
