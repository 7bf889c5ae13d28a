/*
 * Compares web answers byte by byte with fixed bodies, which holds member order, written nulls and
 * escaping in place. Each case writes into a fresh TestExchange, whose stored answer is then
 * examined. The static assertions settle at compile time which types WithMetadata takes, and a
 * death test covers the null pointer that the types can't rule out.
 */
#include "mgr/api/web/common/respond/envelope.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mgr/api/web/common/respond/test_exchange.h"

namespace tolvamgr::api::web::respond {
namespace {

struct SystemTime {
  int64_t Time = 0;
  std::string Zone;
  static const RecordInfo& Describe() {
    static const RecordInfo info = Record<SystemTime>("common.SystemTime")
                                       .Field(&SystemTime::Time, "time")
                                       .Field(&SystemTime::Zone, "zone")
                                       .Build();
    return info;
  }
};

// A record that writes itself.
struct Versioned {
  std::string Version;
};
// Found through argument-dependent lookup, so it has to stay in the namespace of Versioned;
// without it RecordOrMap would refuse the type, which has no table.
void to_json(Json& j, const Versioned& v) {
  j = Json{{"version", v.Version}};
}

static_assert(RecordOrMap<SystemTime>);
static_assert(RecordOrMap<std::shared_ptr<SystemTime>>);
static_assert(RecordOrMap<const SystemTime*>);
static_assert(RecordOrMap<std::map<std::string, int>>);
static_assert(RecordOrMap<Versioned>);
static_assert(!RecordOrMap<int>);
static_assert(!RecordOrMap<std::string>);
// A list is refused as data even when its elements are records; SubmittedList gets one out by
// calling EnvelopeAnswer directly.
static_assert(!RecordOrMap<std::vector<SystemTime>>);
static_assert(!RecordOrMap<std::optional<SystemTime>>);
static_assert(!RecordOrMap<Json>);
static_assert(!RecordOrMap<std::shared_ptr<int>>);

TEST(EnvelopeTest, AnswersHaveTheirGoldenBodies) {
  struct Case {
    const char* name;
    std::function<void(Exchange&)> answer;
    const char* body;
  };
  const Case cases[] = {
      {"no content", [](Exchange& ex) { NoContent(ex); },
       R"({"code":0,"data":null,"metadata":null})"},
      {"error", [](Exchange& ex) { Error(ex, 203, "target busy"); },
       R"({"code":203,"data":null,"metadata":{"err_msg":"target busy"}})"},
      {"error without message", [](Exchange& ex) { Error(ex, 201, ""); },
       R"({"code":201,"data":null,"metadata":{"err_msg":""}})"},
      {"submitted", [](Exchange& ex) { Submitted(ex, -7); },
       R"({"code":1,"data":{"task_id":-7},"metadata":null})"},
      {"submitted list",
       [](Exchange& ex) {
         // Unsorted ids show that the caller's order survives.
         SubmittedList(ex, {3, 1, 2});
       },
       R"({"code":1,"data":[{"task_id":3},{"task_id":1},{"task_id":2}],"metadata":null})"},
      {"submitted empty list", [](Exchange& ex) { SubmittedList(ex, {}); },
       R"({"code":1,"data":[],"metadata":null})"},
      {"record without metadata",
       [](Exchange& ex) {
         WithMetadata(ex, SystemTime{1766100000, "UTC"});
       },
       R"({"code":0,"data":{"time":1766100000,"zone":"UTC"},"metadata":null})"},
      {"record through a pointer",
       [](Exchange& ex) {
         WithMetadata(ex, std::make_shared<SystemTime>(SystemTime{5, "X"}));
       },
       R"({"code":0,"data":{"time":5,"zone":"X"},"metadata":null})"},
      {"map with record metadata",
       [](Exchange& ex) {
         // The map is given "b" first but is written "a" first, since std::map orders its keys.
         WithMetadata(ex, std::map<std::string, int>{{"b", 2}, {"a", 1}}, SystemTime{1, ""});
       },
       R"({"code":0,"data":{"a":1,"b":2},"metadata":{"time":1,"zone":""}})"},
      {"record of its own JSON",
       [](Exchange& ex) {
         // Metadata that is JSON already takes the overload that passes it on without encoding it
         // again.
         WithMetadata(ex, Versioned{"1.2"}, Json{{"k", true}});
       },
       R"({"code":0,"data":{"version":"1.2"},"metadata":{"k":true}})"},
      {"markup is escaped",
       [](Exchange& ex) { Error(ex, 200, "<script>a&b</script>\xE2\x80\xA8"); },
       R"({"code":200,"data":null,"metadata":{"err_msg":"\u003cscript\u003ea\u0026b\u003c/script\u003e\u2028"}})"},
      {"broken UTF-8 is replaced", [](Exchange& ex) { Error(ex, 200, "bad \xFF byte"); },
       "{\"code\":200,\"data\":null,\"metadata\":{\"err_msg\":\"bad \xEF\xBF\xBD byte\"}}"},
  };
  for (const Case& c : cases) {
    TestExchange ex;
    c.answer(ex);
    // ASSERT ends the test here, before a missing answer would be dereferenced below.
    ASSERT_TRUE(ex.answer) << c.name;
    EXPECT_EQ(ex.answer->status, 200) << c.name;
    EXPECT_EQ(ex.answer->contentType, "application/json; charset=utf-8") << c.name;
    EXPECT_EQ(ex.answer->body, c.body) << c.name;
    // Also catches a case whose expected text is itself malformed JSON, which the comparison alone
    // would accept.
    EXPECT_TRUE(Json::accept(ex.answer->body)) << c.name;
  }
}

TEST(EnvelopeTest, NullDataPointerEndsTheService) {
  // This style runs the test binary anew for the child instead of only forking, so threads already
  // running don't disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::shared_ptr<SystemTime> none;
  EXPECT_EXIT(
      {
        TestExchange ex;
        WithMetadata(ex, none);
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace tolvamgr::api::web::respond
