// The packed release version (8-bit major and minor, 16-bit patch and build) and its texts.
#ifndef TOLVA_COMMON_VERSION_H_
#define TOLVA_COMMON_VERSION_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace tolva {

// major << 40 | minor << 32 | patch << 16 | build. A major or minor of 256 or more, or a
// patch or build of 65536 or more, is a broken rule of the release text: the process ends
// with the bug-check exit code.
uint64_t EncodeVersion(uint64_t major, uint64_t minor, uint64_t patch, uint64_t build);

// "major.minor.patch-build" in decimal, for example "1.2.6-185".
std::string VersionText(uint64_t packed);

// Packs a release text of the form major.minor.patch[text]-build[text]. A build number above
// 65535 is packed as 65535 (with a warning). Text of another form logs an error and gives -1.
int64_t ParseRunningVersion(std::string_view text);

}  // namespace tolva

#endif  // TOLVA_COMMON_VERSION_H_
