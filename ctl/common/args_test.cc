// The argument grammar: id ranges and lists, the unbounded readers, checks, device words and
// completion candidates.

#include "ctl/common/args.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ctl/common/size_text.h"

namespace tolvactl {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs single items against the bounds 0 to 31. 4294967296 guards the 64-bit comparison, since cut
// to 32 bits it would be 0 and pass. The twenty-digit range end shows that an end too long to read
// is refused as a bad range.
TEST(ExpandRangeIdTest, Table) {
  struct Case {
    std::string item;
    std::vector<uint32_t> ids;
    std::string error;
  };
  for (const auto& c :
       std::vector<Case>{{"3", {3}, ""},
                         {"+3", {3}, ""},
                         {"0-2", {0, 1, 2}, ""},
                         {"3-1", {}, "Invalid ID range: Min=0, Max=31, Input=3-1"},
                         {"0-40", {}, "Invalid ID range: Min=0, Max=31, Input=0-40"},
                         {"0-99999999999999999999",
                          {},
                          "Invalid ID range: Min=0, Max=31, Input=0-99999999999999999999"},
                         {"32", {}, "Out of range: Min=0, Max=31, Input=32"},
                         {"4294967296", {}, "Out of range: Min=0, Max=31, Input=4294967296"},
                         {"-1", {}, "Out of range: Min=0, Max=31, Input=-1"},
                         {"a", {}, "invalid number \"a\""},
                         {"", {}, "invalid number \"\""}}) {
    // A fresh vector for each case also proves that a refused item adds no ids.
    std::vector<uint32_t> ids;
    Status status = ExpandRangeId(c.item, 0, 31, &ids);
    // A successful status has an empty message, so one comparison covers both outcomes.
    EXPECT_EQ(status.message(), c.error) << c.item;
    EXPECT_EQ(ids, c.ids) << c.item;
  }
}

TEST(ExpandRangeIdListArgsTest, DropsDuplicatesAndStopsAtTheFirstError) {
  std::vector<uint32_t> ids;
  ASSERT_TRUE(ExpandRangeIdListArgs({"0-2", "1,5"}, 0, 31, &ids).ok());
  EXPECT_THAT(ids, ElementsAre(0, 1, 2, 5));
  // The vector still holds the four ids of the call above; expecting just 1 and 0 shows that the
  // result replaces them.
  ASSERT_TRUE(ExpandRangeIdListArgs({"1", "1", "0-1"}, 0, 4, &ids).ok());
  EXPECT_THAT(ids, ElementsAre(1, 0));
  EXPECT_EQ(ExpandRangeIdListArgs({"1,,2"}, 0, 31, &ids).message(), "invalid number \"\"");
  // A trailing comma leaves an empty last item, which fails just like the empty middle item above.
  EXPECT_EQ(ExpandRangeIdListArgs({"1,"}, 0, 31, &ids).message(), "invalid number \"\"");
}

// Covers the signed reader's edges: a reversed range succeeds with no ids, "-5" is a number,
// 2147483648 is one past INT32_MAX, and 0-1024 is one id over the range limit.
TEST(ParseRangedStrTest, Int32Table) {
  struct Case {
    std::vector<std::string> words;
    std::vector<int32_t> ids;
    std::string rejected;
  };
  for (const auto& c : std::vector<Case>{{{"1-3", "2"}, {1, 2, 3}, ""},
                                         {{"3-1"}, {}, ""},
                                         {{"-5", "7"}, {-5, 7}, ""},
                                         {{"x1-3"}, {}, "x1-3"},
                                         {{"x"}, {}, "x"},
                                         {{"2147483648"}, {}, "2147483648"},
                                         {{"99999999999999999999"}, {}, "99999999999999999999"},
                                         {{"0-4294967295"}, {}, "0-4294967295"},
                                         {{"0-1024"}, {}, "0-1024"},
                                         {{"1-1024"}, std::vector<int32_t>(), ""}}) {
    std::vector<int32_t> ids;
    Status status = ParseRangedStr2Int32(c.words, &ids);
    EXPECT_EQ(status.message(), c.rejected) << c.words[0];
    // The table leaves the ids of this case empty, so only their number is checked: 1024 is the
    // largest range accepted.
    if (c.words[0] == "1-1024") {
      EXPECT_EQ(ids.size(), 1024u);
    } else {
      EXPECT_EQ(ids, c.ids) << c.words[0];
    }
  }
}

// Here "x1-3" is accepted, though the signed reader refuses it, while "x5" without a range and the
// negative "-5" are not. 4294967295 is the largest id, and the next number is refused.
TEST(ParseRangedStrTest, Uint32Table) {
  struct Case {
    std::string word;
    std::vector<uint32_t> ids;
    std::string rejected;
  };
  for (const auto& c : std::vector<Case>{{"x1-3", {1, 2, 3}, ""},
                                         {"1-2-3", {}, "1-2-3"},
                                         {"x5", {}, "x5"},
                                         {"-5", {}, "-5"},
                                         {"4294967295", {4294967295u}, ""},
                                         {"4294967296", {}, "4294967296"},
                                         {"0-5000", {}, "0-5000"}}) {
    std::vector<uint32_t> ids;
    EXPECT_EQ(ParseRangedStr2Uint32({c.word}, &ids).message(), c.rejected) << c.word;
    EXPECT_EQ(ids, c.ids) << c.word;
  }
}

TEST(ChecksTest, MessagesKeepTheirForms) {
  EXPECT_EQ(MinArgs({"a"}, 2), "Requires at least 2 argument(s)");
  EXPECT_EQ(MinArgs({"a", "b"}, 2), "");
  EXPECT_EQ(ExactArgs({"a", "b"}, 1), "Requires exactly 1 argument(s)");
  // The first word passes, so the message must name the second.
  EXPECT_EQ(CheckValidPrefix({"nqn.", "/dev/sd"}, {"nqn.a", "eui.b"}),
            "Invalid prefix: eui.b (Expects: [nqn. /dev/sd])");
  // One attribute has literal values and the other a numeric interval, which takes the two paths
  // through IsValidVal. The expected name list puts cc first because the table is sorted by key.
  AttrTable table = {{"rebuild_speed", {"low", "normal", "high"}}, {"cc", {"0...7"}}};
  EXPECT_EQ(CheckValidAttr(table, {"rebuild_speed", "fast"}),
            "Invalid rebuild_speed value: fast (Expects: [low normal high])");
  EXPECT_EQ(CheckValidAttr(table, {"speed", "low"}),
            "Unknown attribute: speed (Expects: [cc rebuild_speed])");
  EXPECT_EQ(CheckValidAttr(table, {"cc", "1-3,7"}), "");
  EXPECT_TRUE(IsValidVal("1-3,7", "0...7"));
  // The blank after the comma makes this no id list, though both numbers are within the interval.
  EXPECT_FALSE(IsValidVal("1, 3", "0...7"));
  EXPECT_FALSE(IsValidVal("8", "0...7"));
  // The dot belongs to the prefix, so the bare three letters fail.
  EXPECT_FALSE(IsValidGUID("nqn"));
  EXPECT_TRUE(IsValidGUID("naa.5000"));
  EXPECT_TRUE(IsValidGUID("t10.x"));
}

TEST(ChecksTest, WordsThatAreNotUtf8AreNamed) {
  // A hex escape in a literal swallows every hex digit that follows, so a letter from a to f must
  // not come directly after one when adding cases.
  const struct {
    std::string word;
    bool passes;
  } cases[] = {
      {"nqn.plain", true},
      {"nqn.\xc3\xa9t\xc3\xa9", true},          // two-byte forms
      {"\xe2\x82\xac \xf0\x9f\x92\xbe", true},  // three and four bytes
      {"\xff", false},
      {"nqn.\xc3", false},          // cut short
      {"\x80x", false},             // stray continuation byte
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong, three bytes
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    // A good word goes first, so the check has to look past it and name the second one.
    EXPECT_EQ(CheckUtf8Words({"nqn.ok", c.word}),
              c.passes ? "" : "Invalid argument: " + c.word + " is not UTF-8 text")
        << testing::PrintToString(c.word);
  }
}

TEST(ExpandRangeArgTest, RangedPrefixExpandsAndOtherWordsStayWhole) {
  std::vector<std::string> devices;
  ASSERT_TRUE(ExpandRangeArg({"/dev/nvme"}, "/dev/nvme0-2,5", 0, 127, &devices).ok());
  EXPECT_THAT(devices, ElementsAre("/dev/nvme0", "/dev/nvme1", "/dev/nvme2", "/dev/nvme5"));
  // ExpandRangeArg appends, so the words of the first call must be cleared away.
  devices.clear();
  // "0n1" after the prefix is not an id list, so the word is kept whole.
  ASSERT_TRUE(ExpandRangeArg({"/dev/nvme"}, "/dev/nvme0n1", 0, 127, &devices).ok());
  EXPECT_THAT(devices, ElementsAre("/dev/nvme0n1"));
  // The bounds apply per device number, and the message shows only the id part of the word,
  // without the prefix.
  EXPECT_EQ(ExpandRangeArg({"/dev/nvme"}, "/dev/nvme0-200", 0, 127, &devices).message(),
            "Invalid ID range: Min=0, Max=127, Input=0-200");
}

TEST(AttrHelpTest, HelpTextAndPlaceholders) {
  AttrTable table = {{"hotspare", {"none", "<DG_ID>", "global"}}, {"marker", {"offline"}}};
  // No value here is <PD_ID>, so the 5 must not turn up anywhere.
  ReplaceExistIDs(&table, {"0", "1"}, {"5"});
  // global moves into the placeholder's slot before the ids are appended, which is why it precedes
  // them.
  EXPECT_THAT(table["hotspare"], ElementsAre("none", "global", "0", "1"));
  // The continuation lines carry 12 blanks, 8 for hotspare plus 4, and an empty line separates the
  // attributes.
  EXPECT_EQ(GenerateValidAttrStr(table),
            "\n<Attribute> <Value>:\n"
            "  hotspare: none\n            global\n            0\n            1\n"
            "\n  marker: offline\n");
}

TEST(CompletionTest, Candidates) {
  // Matches keep the order of the candidates; they are not sorted.
  EXPECT_THAT(GetAllMatchedPrefix({"10", "1", "2"}, "1"), ElementsAre("10", "1"));
  // The last candidate, 3, fills the gap left by 1.
  EXPECT_THAT(RemoveExistArgs({"0", "1", "2", "3"}, {"1"}), ElementsAre("0", "3", "2"));
  AttrTable table = {{"rebuild_speed", {"low", "high"}}, {"locating", {"start", "stop"}}};
  // Left unset on purpose of the calls below: CompleteValidAttr writes it before returning on each
  // path.
  CompletionDirective directive;
  EXPECT_THAT(CompleteValidAttr(table, {}, "re", &directive), ElementsAre("rebuild_speed"));
  EXPECT_EQ(directive, CompletionDirective::kNoFileComp);
  // With the attribute typed and a prefix begun, the values are filtered and the directive changes
  // to kNoSpace.
  EXPECT_THAT(CompleteValidAttr(table, {"locating"}, "sta", &directive), ElementsAre("start"));
  EXPECT_EQ(directive, CompletionDirective::kNoSpace);
  EXPECT_THAT(CompleteValidAttr(table, {"speed"}, "", &directive), IsEmpty());
}

// Units with an i are powers of 1024 and the others powers of 1000: 100Mi is 100 * 1048576 =
// 104857600, while 100M is 100000000. 16EiB is 2^64, one more than a uint64_t holds.
TEST(SizeTextTest, ReadsUnitsExactly) {
  struct Case {
    std::string text;
    uint64_t bytes;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"100Mi", 104857600, true},
                                         {"100M", 100000000, true},
                                         {"1.5G", 1500000000, true},
                                         {"1,000 kb", 1000000, true},
                                         {"500GB", 500000000000, true},
                                         {"2 TiB", 2199023255552, true},
                                         {"7", 7, true},
                                         {"16EiB", 0, false},
                                         {"1x", 0, false},
                                         {"G", 0, false}}) {
    uint64_t bytes = 0;
    EXPECT_EQ(ParseSizeText(c.text, &bytes).ok(), c.ok) << c.text;
    // The byte count is compared only for accepted texts; the zeros in the refused rows are
    // fillers.
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes) << c.text;
    }
  }
  uint64_t bytes = 0;
  EXPECT_EQ(ParseSizeText("1x", &bytes).message(), "unhandled size name: x");
  EXPECT_EQ(ParseSizeText("16EiB", &bytes).message(), "too large: 16EiB");
}

// From kB upward, a figure below ten shows one decimal and a larger one none: 3840755982336 gives
// 3.8 TB and 800166076416 gives 800 GB. Plain bytes have no decimal, as in 9 B.
TEST(SizeTextTest, DecimalText) {
  EXPECT_EQ(DecimalSizeText(9), "9 B");
  EXPECT_EQ(DecimalSizeText(512), "512 B");
  EXPECT_EQ(DecimalSizeText(1000), "1.0 kB");
  EXPECT_EQ(DecimalSizeText(1000000000), "1.0 GB");
  EXPECT_EQ(DecimalSizeText(3840755982336), "3.8 TB");
  EXPECT_EQ(DecimalSizeText(800166076416), "800 GB");
  EXPECT_EQ(DecimalSizeText(UINT64_MAX), "18 EB");
}

}  // namespace
}  // namespace tolvactl
