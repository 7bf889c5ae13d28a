/*
 * Pins down the word parsers and the comparison functions used to sort entity lists. The parser
 * cases go through ExpectAll, which compares results as plain integers, so they also fix the
 * numeric values of the enumerations. The sorting cases give each record its original position,
 * which makes the order of equal elements visible after a stable sort.
 */
#include "mgr/api/common/parsers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mgr/api/common/sort_funcs.h"

namespace tolvamgr::api::common {
namespace {

using namespace ::tolvamgr::common;

// `want` is an int so that one case type serves parsers with different return types.
struct Case {
  std::string text;
  int want;
};

// A template because each parser returns its own enumeration. The trace adds the parser and the
// quoted text to a failure, which makes stray spaces visible.
template <typename Parse>
void ExpectAll(const char* name, Parse parse, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(name) + "(\"" + c.text + "\")");
    EXPECT_EQ(static_cast<int>(parse(c.text)), c.want);
  }
}

// The value for an unmatched word is not the same everywhere: it is 0 for markers, modes, speeds
// and categories, 5 for severities and 10 for the others.
TEST(ParsersTest, WordsInAnyCaseAndNothingElse) {
  ExpectAll("ParsePdMarker", ParsePdMarker,
            {{"offline", 1}, {"Online", 2}, {"BAD", 3}, {"good", 4}, {" good", 0}, {"", 0}});
  ExpectAll("ParseDGMode", ParseDGMode,
            {{"raid10", 3},
             {"RAID0", 1},
             {"Raid6", 5},
             {"RAID2", 0},
             {"RAID 5", 0},
             {"raid5 ", 0},
             {"raid", 0}});
  // 0 is a real value here, DGIT_DEFAULT, so a rejected word has to show up as 10.
  ExpectAll(
      "ParseDGInitType", ParseDGInitType,
      {{"background", 1}, {"FOREGROUND", 2}, {"default", 0}, {"background_init", 10}, {"", 10}});
  ExpectAll(
      "ParseSpeedMode", ParseSpeedMode,
      {{"low", 1}, {"normal", 4}, {"HIGH", 16}, {"extreme", 32}, {"placeholder", 0}, {"fast", 0}});
  ExpectAll("ParseJournalMode", ParseJournalMode,
            {{"always_off", 0}, {"Degrade_Only", 1}, {"ALWAYS_ON", 2}, {"always-on", 10}});
  ExpectAll("ParseCcPolicy", ParseCcPolicy,
            {{"none", 0}, {"stop_on_error", 1}, {"auto_fix", 2}, {"autofix", 10}});
  ExpectAll("ParseCcScheduleMode", ParseCcScheduleMode,
            {{"specific_time", 6},
             {"Off", 0},
             {"continuously", 1},
             {"hourly", 2},
             {"daily", 3},
             {"weekly", 4},
             {"monthly", 5},
             {"", 10}});
  // "" and "all" must stay apart: the first is the filter value 6, the second an unmatched word,
  // 5. "warn" fails too, since the table spells the word out as "WARNING".
  ExpectAll("ParseEventSeverity", ParseEventSeverity,
            {{"", 6},
             {"all", 5},
             {"info", 0},
             {"warning", 1},
             {"warn", 5},
             {"error", 2},
             {"critical", 3},
             {"FATAL", 4}});
  ExpectAll("ParseEventCategory", ParseEventCategory,
            {{"", 3}, {"all", 0}, {"raid", 1}, {"Task", 2}, {"unknown", 0}});
}

// Unicode upper-casing turns the dotless i and the long s into ASCII capitals; no other
// non-ASCII letter becomes one.
TEST(ParsersTest, NonAsciiLettersWhoseCapitalsAreAscii) {
  // The literal is split because a hex escape takes in all hex digits that follow; unsplit, "d5"
  // would become part of the \xB1 escape.
  EXPECT_EQ(static_cast<int>(ParseDGMode("ra\xC4\xB1"
                                         "d5")),
            4);  // raıd5
  EXPECT_EQ(static_cast<int>(ParseEventSeverity("fatal")), 4);
  EXPECT_EQ(static_cast<int>(ParseCcScheduleMode("\xC5\xBF"
                                                 "pecific_time")),
            6);  // ſpecific_time
  EXPECT_EQ(static_cast<int>(ParseCcPolicy("\xC5\xBF"
                                           "top_on_error")),
            1);
  EXPECT_EQ(static_cast<int>(ParseDGMode("RA\xC3\x8D"
                                         "D5")),
            0);                                          // RAÍD5 stays unknown
  EXPECT_EQ(UpperForWords("a\xC3\xA9z"), "A\xC3\xA9Z");  // é is kept as it is
}

// Covers both ends of the range, the next power of two beyond it, a size between two powers, zero
// and a negative size.
TEST(ParsersTest, StripSizes) {
  const std::vector<std::pair<int64_t, int64_t>> cases = {
      {4, 0}, {8, 1}, {16, 2}, {32, 3}, {64, 4}, {128, 5}, {256, -1}, {0, -1}, {12, -1}, {-4, -1}};
  for (auto [size, shift] : cases) EXPECT_EQ(ParseStripSize(size), shift) << size;
}

// Has the members that the comparisons by id, by drive group and by direct path ask for, so one
// type can be passed to nearly all of them.
struct Entity {
  long long Id = 0;
  long long DgId = 0;
  std::string DevPath;
  int listed = 0;  // the position the use case listed it at
};
struct Device {
  std::string DevPath;
};
// NVMeSortFunc reads the path through BlockDevice, hence the nested record.
struct NVMeEntity {
  Device BlockDevice;
  int listed = 0;
};

TEST(SortFuncsTest, AscendingAndStable) {
  std::vector<Entity> vds = {
      {2, 1, "", 0}, {0, 3, "", 1}, {1, 1, "", 2}, {-1, 3, "", 3}, {1, 1, "", 4}};
  std::stable_sort(vds.begin(), vds.end(), VirtualDriveSortFunc<Entity>);
  std::vector<int> order;
  for (const Entity& e : vds) order.push_back(e.listed);
  // Drive group 1 comes first with ids 1, 1, 2, listed at 2, 4, 0; the two equal ids keep their
  // listed order. Drive group 3 follows with ids -1 and 0, listed at 3 and 1.
  EXPECT_EQ(order, (std::vector<int>{2, 4, 0, 3, 1}));

  std::vector<Entity> pds = {{5, 0, "", 0}, {-2, 0, "", 1}, {5, 0, "", 2}};
  std::stable_sort(pds.begin(), pds.end(), PhysicalDriveSortFunc<Entity>);
  EXPECT_EQ(pds[0].listed, 1);
  EXPECT_EQ(pds[1].listed, 0);
  EXPECT_EQ(pds[2].listed, 2);

  // Paths order byte by byte: upper case before lower case, a longer path after its prefix.
  std::vector<NVMeEntity> nds = {
      {{"\\\\.\\b"}, 0}, {{"\\\\.\\B"}, 1}, {{"\\\\.\\b1"}, 2}, {{"\\\\.\\\xC3\xA9"}, 3}};
  std::stable_sort(nds.begin(), nds.end(), NVMeSortFunc<NVMeEntity>);
  std::vector<int> nd_order;
  for (const NVMeEntity& e : nds) nd_order.push_back(e.listed);
  // 'B' is 0x42 and 'b' 0x62, so position 1 leads. The byte 0xC3 compares as unsigned and
  // therefore sorts last, even where char is signed.
  EXPECT_EQ(nd_order, (std::vector<int>{1, 0, 2, 3}));

  EXPECT_TRUE(SCSISortFunc(Entity{0, 0, "a", 0}, Entity{0, 0, "b", 0}));
  // Equal elements must compare false both ways, or the function is not the strict ordering that
  // std::stable_sort requires.
  EXPECT_FALSE(DriveGroupSortFunc(Entity{3, 0, "", 0}, Entity{3, 0, "", 0}));
  EXPECT_TRUE(ControllerSortFunc(Entity{0, 0, "", 0}, Entity{1, 0, "", 0}));
  EXPECT_TRUE(ExportTargetSortFunc(Entity{-1, 0, "", 0}, Entity{0, 0, "", 0}));
}

}  // namespace
}  // namespace tolvamgr::api::common
