/*
 * Turns request words into enumeration values along one path: a parser hands its text, its static
 * word table and its fallback to Lookup, which folds the text with UpperForWords and scans the
 * table. Bad input is recognised by the fallback value, which differs between the enumerations.
 * ParseStripSize stands apart, as it takes a number and searches shifts instead of words.
 */
#include "mgr/api/common/parsers.h"

#include <utility>

namespace tolvamgr::api::common {
namespace {

// Only the text is folded, so the words of a table must already be upper case or they can never
// match. E is deduced from both the table and `other`, so a fallback from a different enumeration
// does not compile.
template <typename E, size_t N>
E Lookup(std::string_view text, const std::pair<std::string_view, E> (&words)[N], E other) {
  const std::string upper = UpperForWords(text);
  for (const auto& [word, value] : words) {
    if (upper == word) return value;
  }
  return other;
}

}  // namespace

// Works byte by byte, without a locale. Each two-byte letter it replaces shrinks to one byte:
// "raıd5" goes in as 6 bytes and comes out as the 5 of "RAID5", so the result is never longer than
// the input.
std::string UpperForWords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if (text.substr(i, 2) == "\xC4\xB1") {  // U+0131 dotless i
      out += 'I';
      // Steps over the second byte of the pair, which the last branch would otherwise copy.
      ++i;
    } else if (text.substr(i, 2) == "\xC5\xBF") {  // U+017F long s
      out += 'S';
      ++i;
    } else {
      // Other multi-byte characters pass through here one byte at a time, unchanged.
      out += c;
    }
  }
  return out;
}

core::PhysicalDriveMarker ParsePdMarker(std::string_view text) {
  using namespace ::tolvamgr::common;
  static const std::pair<std::string_view, PhysicalDriveMarker> words[] = {
      {"OFFLINE", PDM_OFFLINE}, {"ONLINE", PDM_ONLINE}, {"BAD", PDM_BAD}, {"GOOD", PDM_GOOD}};
  return Lookup(text, words, PDM_UNKNOWN);
}

core::DriveGroupMode ParseDGMode(std::string_view text) {
  using namespace ::tolvamgr::common;
  // Whole words are compared, so the order of RAID1 and RAID10 in the table does not matter.
  static const std::pair<std::string_view, DriveGroupMode> words[] = {{"RAID0", DGM_RAID0},
                                                                      {"RAID1", DGM_RAID1},
                                                                      {"RAID10", DGM_RAID10},
                                                                      {"RAID5", DGM_RAID5},
                                                                      {"RAID6", DGM_RAID6}};
  return Lookup(text, words, DGM_UNKNOWN);
}

core::DriveGroupInitType ParseDGInitType(std::string_view text) {
  using namespace ::tolvamgr::common;
  // The words differ from the names the type prints ("background_init").
  static const std::pair<std::string_view, DriveGroupInitType> words[] = {
      {"DEFAULT", DGIT_DEFAULT}, {"BACKGROUND", DGIT_BACKGROUND}, {"FOREGROUND", DGIT_FOREGROUND}};
  return Lookup(text, words, DGIT_UNKNOWN);
}

core::DriveGroupSpeedMode ParseSpeedMode(std::string_view text) {
  using namespace ::tolvamgr::common;
  static const std::pair<std::string_view, DriveGroupSpeedMode> words[] = {
      {"LOW", DGSM_LOW}, {"NORMAL", DGSM_NORMAL}, {"HIGH", DGSM_HIGH}, {"EXTREME", DGSM_EXTREME}};
  // An unmatched word gives DGSM_PLACE_HOLDER here, so that is the value a caller has to test for.
  return Lookup(text, words, DGSM_PLACE_HOLDER);
}

core::DriveGroupJournalMode ParseJournalMode(std::string_view text) {
  using namespace ::tolvamgr::common;
  static const std::pair<std::string_view, DriveGroupJournalMode> words[] = {
      {"ALWAYS_OFF", DGJ_ALWAYS_OFF},
      {"DEGRADE_ONLY", DGJ_DEGRADE_ONLY},
      {"ALWAYS_ON", DGJ_ALWAYS_ON}};
  return Lookup(text, words, DGJ_UNKNOWN);
}

core::ConsistencyCheckPolicy ParseCcPolicy(std::string_view text) {
  using namespace ::tolvamgr::common;
  static const std::pair<std::string_view, ConsistencyCheckPolicy> words[] = {
      {"NONE", CCP_NONE}, {"STOP_ON_ERROR", CCP_STOP_ON_ERROR}, {"AUTO_FIX", CCP_AUTO_FIX}};
  return Lookup(text, words, CCP_UNKNOWN);
}

core::ConsistencyCheckScheduleMode ParseCcScheduleMode(std::string_view text) {
  using namespace ::tolvamgr::common;
  static const std::pair<std::string_view, ConsistencyCheckScheduleMode> words[] = {
      {"OFF", CCS_OFF},
      {"CONTINUOUSLY", CCS_CONTINUOUSLY},
      {"HOURLY", CCS_HOURLY},
      {"DAILY", CCS_DAILY},
      {"WEEKLY", CCS_WEEKLY},
      {"MONTHLY", CCS_MONTHLY},
      {"SPECIFIC_TIME", CCS_SPECIFIC_TIME}};
  return Lookup(text, words, CCS_UNKNOWN);
}

core::EventSeverity ParseEventSeverity(std::string_view text) {
  using namespace ::tolvamgr::common;
  // The empty word is an ordinary table entry, so an empty text matches it and never reaches the
  // fallback.
  static const std::pair<std::string_view, EventSeverity> words[] = {
      {"", ES_ALL},      {"INFO", ES_INFO},     {"WARNING", ES_WARN},
      {"ERROR", ES_ERR}, {"CRITICAL", ES_CRIT}, {"FATAL", ES_FATAL}};
  return Lookup(text, words, ES_UNKNOWN);
}

core::EventCategory ParseEventCategory(std::string_view text) {
  using namespace ::tolvamgr::common;
  static const std::pair<std::string_view, EventCategory> words[] = {
      {"", EC_ALL}, {"RAID", EC_RAID}, {"TASK", EC_TASK}};
  return Lookup(text, words, EC_UNKNOWN);
}

int64_t ParseStripSize(int64_t size_kib) {
  // 64 equals 4 << 4 and gives 4; 12 falls between 4 << 1 and 4 << 2 and matches no shift, nor can
  // zero or a negative size.
  for (int64_t shift = 0; shift <= 5; ++shift) {
    if (size_kib == (int64_t{4} << shift)) return shift;
  }
  return -1;
}

}  // namespace tolvamgr::api::common
