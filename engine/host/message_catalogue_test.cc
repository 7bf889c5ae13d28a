/*
 * Checks the parser and the placeholder expansion with small literal inputs, and the built-in text
 * against its entry count and quoted samples. The parsing tests that expect success go through one
 * helper, which reports a failed parse with the parser's own message. No state passes between the
 * tests, so they can run in any order.
 */
#include "engine/host/message_catalogue.h"

#include <gtest/gtest.h>

namespace tolva {
namespace {

// Uses EXPECT rather than ASSERT because ASSERT returns without a value, which a function
// returning a catalogue cannot do. After a failed parse the caller therefore goes on with an empty
// catalogue.
MessageCatalogue ParseOrDie(std::string_view text) {
  MessageCatalogue catalogue;
  std::string error;
  EXPECT_TRUE(ParseMessageCatalogue(text, &catalogue, &error)) << error;
  return catalogue;
}

// Equal sizes of both tables also show that no two built-in keys share a code, as a shared one
// would leave by_code smaller.
TEST(MessageCatalogueTest, BuiltinCopyHoldsEveryEntry) {
  MessageCatalogue catalogue = ParseOrDie(BuiltinCatalogueText());
  EXPECT_EQ(catalogue.by_key.size(), 74u);
  EXPECT_EQ(catalogue.by_code.size(), 74u);
  // Compact: no blank between members.
  EXPECT_EQ(BuiltinCatalogueText().find("\": "), std::string_view::npos);

  const struct {
    uint64_t code;
    uint32_t severity;
    const char* text;
  } kQuoted[] = {
      {0, 10, ""},
      {10000, 20, "Physical Drive ${pd_id} state has transitioned from ${st_old} to unconfigure bad."},
      {10004, 10, "Physical Drive ${pd_id} state has transitioned from ${st_old} to online."},
      {10013, 40, "The available spare capacity ${avail_spare}% of Physical Drive ${pd_id} has fallen below the threshold ${spare_thresh}%. Critical Warning error code: ${error_code}."},
      {20000, 50, "Drive Group ${dg_id} state has transitioned from ${st_old} to failed."},
      {20004, 20, "Drive Group ${dg_id} state has transitioned from ${st_old} to partially degraded."},
      {20027, 10, "DG${dg_id} CC has started."},
      {20030, 10, "DG${dg_id} CC has completed."},
      {20035, 10, "Read-only mode of the Drive Group ${dg_id} has been enabled."},
      {30002, 10, "Virtual Drive ${vd_id} for Drive Group ${dg_id} has been created successfully."},
      {30007, 40, "DG${dg_id} inconsistency found at block ${dg_offset}: VD${vd_id} block ${vd_offset}"},
      {40012, 20, "Controller ${ctlr_id} has been included in a Sync boost group, set up using nvidia-smi or DCGM. Throttle error code: ${error_code}."},
  };
  for (const auto& q : kQuoted) {
    // Stops here for a missing code, because operator[] below would insert a default entry and
    // compare against that.
    ASSERT_TRUE(catalogue.by_code.count(q.code)) << q.code;
    EXPECT_EQ(catalogue.by_code[q.code].severity, q.severity) << q.code;
    EXPECT_EQ(catalogue.by_code[q.code].message_version, 0u) << q.code;
    EXPECT_EQ(catalogue.by_code[q.code].text, q.text) << q.code;
  }
  EXPECT_EQ(catalogue.by_key["qx.raid.dg.state_failed"].severity, "fatal");
  EXPECT_EQ(catalogue.by_key["qx.raid.ctlr.throttle_sync_boost"].code, 40012u);
}

// With versions 0 and 2 present and 1 absent, the template comes from 2, the highest number, while
// by_key still holds both texts.
TEST(MessageCatalogueTest, HighestVersionRecordsAndEveryVersionIsListed) {
  MessageCatalogue catalogue = ParseOrDie(
      R"({"qx.raid.a":{"code":7,"severity":"warning","messages":{"0":"old","2":"new"}}})");
  EXPECT_EQ(catalogue.by_code[7].message_version, 2u);
  EXPECT_EQ(catalogue.by_code[7].text, "new");
  EXPECT_EQ(catalogue.by_code[7].severity, 20u);
  EXPECT_EQ(catalogue.by_key["qx.raid.a"].messages.size(), 2u);
}

// The text names b before a, so this shows that key order decides and not the order of writing: a
// is stored first, then b replaces it with "B" and severity 50.
TEST(MessageCatalogueTest, LaterKeyWinsASharedCode) {
  MessageCatalogue catalogue = ParseOrDie(
      R"({"qx.raid.b":{"code":5,"severity":"fatal","messages":{"0":"B"}},)"
      R"("qx.raid.a":{"code":5,"severity":"info","messages":{"0":"A"}}})");
  EXPECT_EQ(catalogue.by_code[5].text, "B");
  EXPECT_EQ(catalogue.by_code[5].severity, 50u);
  EXPECT_EQ(catalogue.by_key.size(), 2u);
}

// The words must match exactly, case included: "warn" and "Warning" fall back to 10, while
// "critical" gives 40.
TEST(MessageCatalogueTest, SeverityWordsOutsideTheTableCountAsInfo) {
  MessageCatalogue catalogue = ParseOrDie(
      R"({"a":{"code":1,"severity":"warn","messages":{"0":""}},)"
      R"("b":{"code":2,"severity":"Warning","messages":{"0":""}},)"
      R"("c":{"code":3,"severity":"critical","messages":{"0":""}}})");
  EXPECT_EQ(catalogue.by_code[1].severity, 10u);
  EXPECT_EQ(catalogue.by_code[2].severity, 10u);
  EXPECT_EQ(catalogue.by_code[3].severity, 40u);
}

// The last case has a valid entry "ok", read before "z", and the call still has to fail.
TEST(MessageCatalogueTest, MalformedTextFailsWhole) {
  const char* kBad[] = {
      "not json",
      R"({"a":{"code":1,"severity":"info","messages":{"0":""}}} // comment)",
      R"([])",
      R"({"a":{"severity":"info","messages":{"0":""}}})",
      R"({"a":{"code":-1,"severity":"info","messages":{"0":""}}})",
      R"({"a":{"code":1.5,"severity":"info","messages":{"0":""}}})",
      R"({"a":{"code":1,"messages":{"0":""}}})",
      R"({"a":{"code":1,"severity":10,"messages":{"0":""}}})",
      R"({"a":{"code":1,"severity":"info"}})",
      R"({"a":{"code":1,"severity":"info","messages":{"x":""}}})",
      R"({"a":{"code":1,"severity":"info","messages":{"0":3}}})",
      R"({"a":{"code":1,"severity":"info","messages":{}}})",
      R"({"a":{"code":1,"severity":"info","messages":{"00":"", "01":"x"}}})",
      R"({"ok":{"code":1,"severity":"info","messages":{"0":""}},"z":3})",
  };
  for (const char* text : kBad) {
    // Fresh objects for each case keep an error text left by one case from satisfying the check of
    // the next.
    MessageCatalogue catalogue;
    std::string error;
    EXPECT_FALSE(ParseMessageCatalogue(text, &catalogue, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(ExpandEventMessageTest, Placeholders) {
  const std::map<std::string, std::string> keys = {
      {"pd_id", "3"}, {"st_old", "offline"}, {"a", "A"}, {"b", "B"},
      {"evil", "${pd_id}"}, {"dollar", "$1 \\1 $&"}};
  const struct {
    const char* text;
    const char* expected;
  } kCases[] = {
      {"Physical Drive ${pd_id} state has transitioned from ${st_old} to online.",
       "Physical Drive 3 state has transitioned from offline to online."},
      {"${a}${b}", "AB"},
      {"PD${missing} x", "PD??? x"},
      {"inserted ${evil} stays", "inserted ${pd_id} stays"},
      {"${dollar}", "$1 \\1 $&"},
      {"$ {a} $a ${} ${a", "$ {a} $a ${} ${a"},
      {"${${a}", "???"},  // the name runs to the first closing brace
      {"", ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ExpandEventMessage(c.text, keys), c.expected) << c.text;
  }
  EXPECT_EQ(ExpandEventMessage("PD${pd_id} is ${gone}", keys, MissingValue::kKeepPlaceholder),
            "PD3 is ${gone}");
}

}  // namespace
}  // namespace tolva
