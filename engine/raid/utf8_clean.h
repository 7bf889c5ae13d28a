// Texts that drives report (model and serial numbers) are bytes of the
// drive's choosing: before they enter a record, a reply or the configuration
// they are made valid UTF-8, since a protobuf string field that is not UTF-8
// makes the whole message undecodable.

#ifndef TOLVA_ENGINE_RAID_UTF8_CLEAN_H_
#define TOLVA_ENGINE_RAID_UTF8_CLEAN_H_

#include <string>
#include <string_view>

namespace tolva {

// `bytes` with every byte that is not part of a well-formed UTF-8 sequence
// (overlong forms, surrogates and values above U+10FFFF included) replaced by
// '?'. Valid text is returned unchanged.
std::string utf8_clean(std::string_view bytes);

}  // namespace tolva

#endif  // TOLVA_ENGINE_RAID_UTF8_CLEAN_H_
