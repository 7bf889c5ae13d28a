// The release this build is: the same text in the engine and the command-line tool.
#ifndef TOLVA_COMMON_RELEASE_VERSION_H_
#define TOLVA_COMMON_RELEASE_VERSION_H_

#include <string_view>

namespace tolva {

// major.minor.patch, "-", the build number and a revision suffix, fixed when the build is
// configured (for example "1.0.0-1.g1a2b3c4d").
std::string_view ReleaseVersionText();

// The product line's name, "Quorvex".
std::string_view ProductLine();

}  // namespace tolva

#endif  // TOLVA_COMMON_RELEASE_VERSION_H_
