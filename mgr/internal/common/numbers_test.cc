// Number texts, templates, ids and the record-to-table conversion.

#include "mgr/internal/common/numbers.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "mgr/internal/common/to_map.h"
#include "mgr/internal/common/uuid.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::common {
namespace {

// Pins both ends of the int32 range, the optional sign, and the exact message for each kind of
// refused text.
TEST(NumbersTest, ParseIntTakesTheWholeTextAsInt32) {
  struct Case {
    const char* text;
    int value;
    const char* error;
  };
  // The lowest int32 is spelled -2147483647 - 1, as 2147483648 is too large for an int literal.
  const Case cases[] = {
      {"-7", -7, ""},
      {"+12", 12, ""},
      {"2147483647", 2147483647, ""},
      {"-2147483648", -2147483647 - 1, ""},
      {"2147483648", 0, "ParseInt: failed to parse string: 2147483648"},
      {"", 0, "ParseInt: empty input string"},
      {" 5", 0, "ParseInt: failed to parse string:  5"},
      {"5x", 0, "ParseInt: failed to parse string: 5x"},
      {"+-5", 0, "ParseInt: failed to parse string: +-5"},
      {"-", 0, "ParseInt: failed to parse string: -"},
  };
  for (const Case& c : cases) {
    auto [value, err] = ParseInt(c.text);
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(err.Message(), c.error) << c.text;
    if (err) {
      EXPECT_TRUE(Compare(err, ErrInternal)) << c.text;
    }
  }
}

// Unlike in ParseInt, a leading '+' is refused here; the largest uint64 passes and one more fails.
TEST(NumbersTest, ParseUint64TakesDigitsOnly) {
  struct Case {
    const char* text;
    uint64_t value;
    const char* error;
  };
  const Case cases[] = {
      {"18446744073709551615", 18446744073709551615u, ""},
      {"0", 0, ""},
      {"18446744073709551616", 0, "failed to parse string: 18446744073709551616"},
      {"+5", 0, "failed to parse string: +5"},
      {" 5", 0, "failed to parse string:  5"},
      {"-1", 0, "failed to parse string: -1"},
      {"", 0, "empty input string"},
  };
  for (const Case& c : cases) {
    auto [value, err] = ParseUint64(c.text);
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(err.Message(), c.error) << c.text;
    if (err) {
      EXPECT_TRUE(Compare(err, ErrInvalidArguments)) << c.text;
    }
  }
  // Zero formats as the empty text, which ParseUint64 refuses, so 0 does not survive a round trip.
  EXPECT_EQ(FormatUint64(0), "");
  EXPECT_EQ(FormatUint64(10), "10");
}

// A key without a pair stays in place, and "{{dg_id}}" is untouched because a placeholder needs
// the "${" opening.
TEST(NumbersTest, RprintfFillsEveryPlaceholderOfAKey) {
  EXPECT_EQ(Rprintf("pd ${pd_id} of dg ${dg_id}, again ${pd_id}", {{"pd_id", "3"}}),
            "pd 3 of dg ${dg_id}, again 3");
  EXPECT_EQ(Rprintf("keep {{dg_id}} and ${x}", {}), "keep {{dg_id}} and ${x}");
  // Each inserted "${a}" is skipped by the next search; scanning it again would never end.
  EXPECT_EQ(Rprintf("${a}${a}", {{"a", "${a}"}}), "${a}${a}");
}

TEST(UuidTest, OneIdPerMillisecondWithTheTypeInTheLowBits) {
  uint64_t now = kUuidBaseMillis + 1000;
  int sleeps = 0;
  // Clock and sleep both work on the variable now, so time moves only when this generator sleeps
  // and the result does not depend on the machine's speed.
  UuidGenerator generator([&] { return now; },
                          [&](std::chrono::milliseconds d) {
                            ++sleeps;
                            now += static_cast<uint64_t>(d.count());
                          });
  uint64_t first = generator.Next(MGR_USER);
  uint64_t second = generator.Next(MGR_EVENT);
  EXPECT_EQ(first & 63, 33u);
  EXPECT_EQ(second & 63, 34u);
  EXPECT_EQ((first >> 6) & 0xffff, 0u);
  // The clock stood still after the first id, so the second had to wait: one sleep, and a time
  // part one higher.
  EXPECT_EQ((second >> TIME_SHIFT) - (first >> TIME_SHIFT), 1u);
  EXPECT_EQ(sleeps, 1);
  EXPECT_EQ(GetUuidTimestamp(first), kUuidBaseMillis + 1000);

  uint64_t id = GenUuid(MGR_EVENT);
  uint64_t next = GenUuid(MGR_EVENT);
  EXPECT_GE((next >> TIME_SHIFT) - (id >> TIME_SHIFT), 1u);
  // The subtraction is unsigned: an id stamped later than the clock would wrap to a huge number
  // and fail too.
  EXPECT_LE(GetTimeNow() - GetUuidTimestamp(next), 50u);
}

struct Row {
  std::string id;
  uint64_t timestamp = 0;
  bool is_sent = false;
};
// nlohmann::json finds this by argument-dependent lookup, so it has to stay in Row's namespace for
// ToMap to encode a Row.
void to_json(nlohmann::json& j, const Row& r) {
  j = {{"id", r.id}, {"timestamp", r.timestamp}, {"is_sent", r.is_sent}};
}

TEST(ToMapTest, FieldsByJsonKeyWithFloatingNumbers) {
  auto [table, err] = ToMap(Row{"123", 1700000000, true});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(table.at("id"), "123");
  // 1700000000 goes in as an integer and comes back as a double; below 2^53 the value stays exact.
  EXPECT_TRUE(table.at("timestamp").is_number_float());
  EXPECT_EQ(table.at("timestamp").get<double>(), 1700000000.0);
  EXPECT_EQ(table.at("is_sent"), true);
}

TEST(FilesTest, IsFileExistsIsFalseForFolders) {
  sim::TestMachine machine;
  // The machine's drive_c folder stands behind C:, so what is made here is found under the Windows
  // paths below.
  std::filesystem::create_directories(machine.folder() / "drive_c" / "d");
  std::ofstream(machine.folder() / "drive_c" / "d" / "f.txt") << "x";
  EXPECT_TRUE(IsFileExists("C:\\d\\f.txt"));
  EXPECT_FALSE(IsFileExists("C:\\d"));
  EXPECT_FALSE(IsFileExists("C:\\d\\missing.txt"));
}

}  // namespace
}  // namespace tolvamgr::common
