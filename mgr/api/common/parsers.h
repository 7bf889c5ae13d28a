// The words of request bodies and query strings, in any case, as the shared enumerations. Each
// parser upper-cases its text and compares it with its words exactly (no trimming, no
// prefixes); any other text gives the enumeration's value for "unknown", which each caller
// answers with its own message.
#ifndef TOLVA_MGR_API_COMMON_PARSERS_H_
#define TOLVA_MGR_API_COMMON_PARSERS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "mgr/internal/common/enums.h"

namespace tolvamgr::api::common {

namespace core = ::tolvamgr::common;

// Upper case as Unicode gives it, where it matters for these words: ASCII letters, and the
// two other letters whose capitals are ASCII (dotless i to I, long s to S). Every other
// character cannot become a letter of the words and is kept as it is.
std::string UpperForWords(std::string_view text);

core::PhysicalDriveMarker ParsePdMarker(std::string_view text);
core::DriveGroupMode ParseDGMode(std::string_view text);
core::DriveGroupInitType ParseDGInitType(std::string_view text);
core::DriveGroupSpeedMode ParseSpeedMode(std::string_view text);
core::DriveGroupJournalMode ParseJournalMode(std::string_view text);
core::ConsistencyCheckPolicy ParseCcPolicy(std::string_view text);
core::ConsistencyCheckScheduleMode ParseCcScheduleMode(std::string_view text);
// The empty text is the filter "all" (ES_ALL, EC_ALL); the word "all" is not.
core::EventSeverity ParseEventSeverity(std::string_view text);
core::EventCategory ParseEventCategory(std::string_view text);

// The strip shift of a new drive group from its strip size in KiB: log2(size / 4) for 4 to
// 128 KiB, -1 for any other size.
int64_t ParseStripSize(int64_t size_kib);

}  // namespace tolvamgr::api::common

#endif  // TOLVA_MGR_API_COMMON_PARSERS_H_
