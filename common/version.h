// The packed release version (8-bit major and minor, 16-bit patch and build) and its texts.
#ifndef TOLVA_COMMON_VERSION_H_
#define TOLVA_COMMON_VERSION_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace tolva {

// Packs major << 40 | minor << 32 | patch << 16 | build. A part that does not fit (major or
// minor from 256, patch or build from 65536) breaks the release text's rule and ends the
// process with the bug-check exit code.
uint64_t EncodeVersion(uint64_t major, uint64_t minor, uint64_t patch, uint64_t build);

// "major.minor.patch-build" in decimal, for example "1.2.6-185".
std::string VersionText(uint64_t packed);

// Packs a release text of the form major.minor.patch[text]-build[text]. A build number above
// 65535 is packed as 65535 (with a warning). Text of another form logs an error and gives -1.
int64_t ParseRunningVersion(std::string_view text);

}  // namespace tolva

#endif  // TOLVA_COMMON_VERSION_H_
