/*
 * Drives ListWithFilter with JSON request texts and checks the JSON answers: decoding, filtering,
 * sorting, paging and the echo of the request in the metadata. Row, its nested Alerts and
 * RowFilter are the sample model, tied together by the tag texts in their tables; Rows supplies
 * five fixed rows and Offer the server's side of the filter. List runs one exchange over them and
 * DataIds reduces an answer to its row ids, so most cases come down to a request and the ids it
 * should give. The steps run as filter, sort, page, and the expected values rest on that order.
 */
#include "mgr/api/web/common/respond/list.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mgr/api/web/common/respond/test_exchange.h"
#include "mgr/internal/log/panic.h"

namespace tolvamgr::api::web::respond {
namespace {

// Nested record that Row holds both by value and through a pointer. It carries no sortKey texts,
// so a sort reaches its members through their json texts.
struct Alerts {
  std::vector<std::string> Categories;
  std::string Severity;
  bool On = false;
  static const RecordInfo& Describe() {
    // The table is built on the first call and the same object is returned from then on. The
    // member search recognises a record type by the address of its table, so a new table per call
    // would defeat its check for types already on the path.
    static const RecordInfo info = Record<Alerts>("user.Alerts")
                                       .Field(&Alerts::Categories, "categories")
                                       .Field(&Alerts::Severity, "severity")
                                       .Field(&Alerts::On, "on")
                                       .Build();
    return info;
  }
};

// A row shaped like the drive-group and user rows: a text id sorted by a hidden integer twin,
// filterable members, members without an order, a nested record.
struct Row {
  std::string Id;
  // Kept out of the JSON by its "-" text. A sort by id compares this number, which puts 10 after
  // 2; the text ids would put "10" first.
  int64_t IdInt = 0;
  std::string State;
  uint64_t Size = 0;
  int64_t Wear = 0;
  bool Locating = false;
  uint64_t Ts = 0;
  std::vector<std::string> Targets;
  // Left out of the answer when it is 0. With no sortKey set, a sort finds it only under its whole
  // json text, "load,omitempty".
  double Load = 0;
  std::map<std::string, std::string> Params;
  // Empty is written as null, since the json text has no omitempty. An optional has no order, so
  // sorting by it panics.
  std::optional<std::string> Serial;
  Alerts Notification;
  // Null in what Rows returns, so the answer omits it unless a test sets it.
  std::shared_ptr<Alerts> Extra;
  static const RecordInfo& Describe() {
    // SortKey and FilterKey act on the Field call just before them. SortKey("id") therefore
    // belongs to IdInt, and moving it below another Field would change what a sort by id compares.
    static const RecordInfo info = Record<Row>("raid.Row")
                                       .Field(&Row::Id, "id")
                                       .Field(&Row::IdInt, "-")
                                       .SortKey("id")
                                       .Field(&Row::State, "state")
                                       .FilterKey("state")
                                       .Field(&Row::Size, "size")
                                       .FilterKey("size")
                                       .Field(&Row::Wear, "wearout")
                                       .FilterKey("wearout")
                                       .Field(&Row::Locating, "is_locating")
                                       .FilterKey("is_locating")
                                       .Field(&Row::Ts, "timestamp")
                                       .FilterKey("timestamp")
                                       .Field(&Row::Targets, "targets")
                                       .FilterKey("targets")
                                       .Field(&Row::Load, "load,omitempty")
                                       .Field(&Row::Params, "params")
                                       .Field(&Row::Serial, "serial")
                                       .Field(&Row::Notification, "notification")
                                       .Field(&Row::Extra, "extra,omitempty")
                                       .Build();
    return info;
  }
};

// The client's filter, one option per filterable member of Row. The pairing goes by equal texts,
// filterTargetKey here and filterKey in Row, not by member name: Wearout tests Row::Wear. The
// number types agree as well, unsigned for Size and signed for Wearout, which lets a wearout
// filter take -1.
struct RowFilter {
  MultiSelectOption<std::string> State;
  RangeOption<uint64_t> Size;
  RangeOption<int64_t> Wearout;
  SingleSelectOption<bool> IsLocating;
  IntervalOption<uint64_t> Timestamp;
  MultiSelectOption<std::string> Targets;
  static const RecordInfo& Describe() {
    static const RecordInfo info = Record<RowFilter>("raid.RowFilter")
                                       .Field(&RowFilter::State, "state")
                                       .FilterTargetKey("state")
                                       .Field(&RowFilter::Size, "size")
                                       .FilterTargetKey("size")
                                       .Field(&RowFilter::Wearout, "wearout")
                                       .FilterTargetKey("wearout")
                                       .Field(&RowFilter::IsLocating, "is_locating")
                                       .FilterTargetKey("is_locating")
                                       .Field(&RowFilter::Timestamp, "timestamp")
                                       .FilterTargetKey("timestamp")
                                       .Field(&RowFilter::Targets, "targets")
                                       .FilterTargetKey("targets")
                                       .Build();
    return info;
  }
};

// A filter member whose key no row member carries.
struct StrayFilter {
  MultiSelectOption<std::string> Model;
  static const RecordInfo& Describe() {
    static const RecordInfo info = Record<StrayFilter>("raid.StrayFilter")
                                       .Field(&StrayFilter::Model, "model")
                                       .FilterTargetKey("model")
                                       .Build();
    return info;
  }
};

// The server's half of a filter: the operators a request may use and, for the select kinds, the
// values. Range and interval options accept arbitrary numbers of their type, so they offer
// operators only.
RowFilter Offer() {
  RowFilter f;
  // Two tests lean on the capital in "Failed": a request for "failed" is refused as not offered,
  // and a bytewise sort puts "Failed" before "degraded".
  f.State = MultiSelectOption<std::string>::Offer({"in"}, {"optimal", "degraded", "Failed"});
  f.Size = RangeOption<uint64_t>::Offer({"ge", "le"});
  f.Wearout = RangeOption<int64_t>::Offer({"ge", "le"});
  f.IsLocating = SingleSelectOption<bool>::Offer({"in"}, {true, false});
  f.Timestamp = IntervalOption<uint64_t>::Offer({"in"});
  f.Targets = MultiSelectOption<std::string>::Offer({"in"}, {"0", "1", "2"});
  return f;
}

// Ids 1..5, in an order that no key sorts them in.
std::vector<Row> Rows() {
  auto row = [](int64_t id, std::string state, uint64_t size, int64_t wear, bool locating,
                uint64_t ts, std::vector<std::string> targets) {
    Row r;
    r.Id = std::to_string(id);
    r.IdInt = id;
    r.State = std::move(state);
    r.Size = size;
    r.Wear = wear;
    r.Locating = locating;
    r.Ts = ts;
    r.Targets = std::move(targets);
    // A distinct nested text per row, so that a sort by severity shows text order: s1, s10, s2,
    // s20, s3.
    r.Notification.Severity = "s" + std::to_string(id);
    return r;
  };
  // Several tables depend on these values. Rows 10 and 20 tie on state and size, and 3 and 20 on
  // timestamp 100, so the order of equal keys is visible. Row 3 has size 0 and wear -5 for the
  // zero and signed cases, and 10 and 20 have no targets. Changing a number here means working out
  // the expected ids again.
  return {row(3, "optimal", 0, -5, false, 100, {"0"}), row(10, "degraded", 500, 20, true, 200, {}),
          row(2, "optimal", 1000, 7, true, 300, {"1", "2"}),
          row(1, "Failed", 250, -1, false, 150, {"2"}),
          row(20, "degraded", 500, 0, false, 100, {})};
}

// Ids in the order of the answer. Null data gives an empty list just as an empty array does, so an
// empty result alone does not tell a refusal from a page without rows.
std::vector<std::string> DataIds(const Json& body) {
  std::vector<std::string> ids;
  for (const Json& row : body.at("data")) ids.push_back(row.at("id").get<std::string>());
  return ids;
}

// Sends one request through a new exchange and returns the parsed answer, for accepted and refused
// requests alike. Requests that panic leave no answer to parse, so their tests build a
// TestExchange themselves.
Json List(const std::string& request, const std::vector<Row>& rows = Rows()) {
  TestExchange ex(request);
  ListWithFilter(ex, rows, Offer());
  EXPECT_TRUE(ex.answer);
  // A refusal has status 200 too; the verdict is the code in the body, 0 or 201.
  EXPECT_EQ(ex.answer->status, 200);
  return ex.Body();
}

using Ids = std::vector<std::string>;

TEST(ListTest, FiltersTable) {
  struct Case {
    const char* filter;
    Ids ids;
    const char* error;  // non-empty: code 201 with this text
  };
  // Bounds are inclusive: timestamps 150 to 300 keep 200, 300 and 150, which are rows 10, 2 and 1,
  // and 100 to 100 still keeps 3 and 20. A reversed interval is accepted and matches nothing. In
  // the last case the state keeps 10 and 20, size at least 500 keeps both, and is_locating false
  // leaves 20.
  const Case cases[] = {
      {R"({})", {"3", "10", "2", "1", "20"}, ""},
      {R"({"state": {"operator": "in", "values": ["optimal", "Failed"]}})", {"3", "2", "1"}, ""},
      // letter case counts: "failed" is not offered
      {R"({"state": {"operator": "in", "values": ["optimal", "failed"]}})",
       {},
       "filter target is not valid"},
      {R"({"state": {"operator": "ge", "values": ["optimal"]}})",
       {},
       "filter operator not expected"},
      // the value test comes before the operator test for the select kinds
      {R"({"state": {"operator": "ge", "values": ["bad"]}})", {}, "filter target is not valid"},
      // no operator, or no values: not applied
      {R"({"state": {"values": ["bad"]}, "size": {"operator": "ge"}})",
       {"3", "10", "2", "1", "20"},
       ""},
      {R"({"state": {"operator": "in", "values": []}})", {"3", "10", "2", "1", "20"}, ""},
      {R"({"size": {"operator": "ge", "values": [0]}})", {"3", "10", "2", "1", "20"}, ""},
      {R"({"size": {"operator": "le", "values": [0]}})", {"3"}, ""},
      {R"({"size": {"operator": "ge", "values": [500]}})", {"10", "2", "20"}, ""},
      {R"({"size": {"operator": "ge", "values": [1, 2]}})",
       {},
       "filter target format not expected"},
      {R"({"size": {"operator": "in", "values": [1]}})", {}, "filter operator not expected"},
      {R"({"wearout": {"operator": "le", "values": [-1]}})", {"3", "1"}, ""},  // signed compare
      {R"({"is_locating": {"operator": "in", "values": [true]}})", {"10", "2"}, ""},
      {R"({"is_locating": {"operator": "in", "values": [true, false]}})",
       {},
       "filter target format not expected"},
      {R"({"timestamp": {"operator": "in", "values": [150, 300]}})", {"10", "2", "1"}, ""},
      {R"({"timestamp": {"operator": "in", "values": [100, 100]}})", {"3", "20"}, ""},
      {R"({"timestamp": {"operator": "in", "values": [300, 100]}})", {}, ""},
      {R"({"timestamp": {"operator": "in", "values": [100]}})",
       {},
       "filter target format not expected"},
      {R"({"timestamp": {"operator": "in", "values": [1, 2, 3]}})",
       {},
       "filter target format not expected"},
      // a list member matches on any element; an empty list never matches
      {R"({"targets": {"operator": "in", "values": ["2"]}})", {"2", "1"}, ""},
      {R"({"targets": {"operator": "in", "values": ["0", "1"]}})", {"3", "2"}, ""},
      // members combine as a conjunction
      {R"({"state": {"operator": "in", "values": ["degraded"]}, "size": {"operator": "ge", "values": [500]}, "is_locating": {"operator": "in", "values": [false]}})",
       {"20"},
       ""},
  };
  for (const Case& c : cases) {
    Json body = List(std::string(R"({"filter": )") + c.filter + "}");
    if (*c.error) {
      // The whole body is compared, so a refusal must carry null data and nothing in the metadata
      // besides the text: no count and no echo of the request.
      EXPECT_EQ(body,
                Json::parse(std::string(R"({"code":201,"data":null,"metadata":{"err_msg":")") +
                            c.error + "\"}}"))
          << c.filter;
      continue;
    }
    EXPECT_EQ(body.at("code"), 0) << c.filter;
    EXPECT_EQ(DataIds(body), c.ids) << c.filter;
    // The count is taken after the filter. No case here asks for a page, so it equals the number
    // of rows in the answer.
    EXPECT_EQ(body.at("metadata").at("total_count"), c.ids.size()) << c.filter;
  }
}

TEST(ListTest, SortKindsTable) {
  struct Case {
    const char* key;
    bool ascending;
    Ids ids;
  };
  // A sortKey text wins over a json text: Row::Id has the json text "id", yet the sort uses IdInt,
  // whose sortKey is "id". By text the result would be 1, 10, 2, 20, 3. Keys that no direct member
  // of Row carries, such as severity, are looked for in the nested records. For targets the
  // lengths are 0 for rows 10 and 20, 1 for 3 and 1, and 2 for row 2.
  const Case cases[] = {
      {"id", true, {"1", "2", "3", "10", "20"}},  // by the hidden integer twin
      {"id", false, {"20", "10", "3", "2", "1"}},
      {"state", true, {"1", "10", "20", "3", "2"}},   // bytewise: "Failed" first
      {"state", false, {"2", "3", "20", "10", "1"}},  // the exact reverse: equal keys reversed
      {"size", true, {"3", "1", "10", "20", "2"}},
      {"wearout", true, {"3", "1", "20", "2", "10"}},      // signed
      {"is_locating", true, {"10", "2", "3", "1", "20"}},  // true first
      {"targets", true, {"10", "20", "3", "1", "2"}},      // by length only
      {"-", true, {"1", "2", "3", "10", "20"}},            // the first hidden member
      {"categories", true, {"3", "10", "2", "1", "20"}},   // nested: all empty, order kept
      {"severity", true, {"1", "10", "2", "20", "3"}},     // nested text, bytewise
      {"", false, {"3", "10", "2", "1", "20"}},            // no key: no sorting
  };
  for (const Case& c : cases) {
    Json body = List(std::string(R"({"sorting": {"key": ")") + c.key + R"(", "ascending": )" +
                     (c.ascending ? "true" : "false") + "}}");
    EXPECT_EQ(body.at("code"), 0) << c.key;
    EXPECT_EQ(DataIds(body), c.ids) << c.key << (c.ascending ? " asc" : " desc");
  }
}

TEST(ListTest, SortByWholeTagTextAndFloats) {
  std::vector<Row> rows = Rows();
  // Rows 1 and 20 keep the default 0, so the ascending values are -1, 0, 0, 0.25, 2.5, with the
  // two zeros in list order.
  rows[0].Load = 2.5;
  rows[1].Load = -1;
  rows[2].Load = 0.25;
  EXPECT_EQ(DataIds(List(R"({"sorting": {"key": "load,omitempty", "ascending": true}})", rows)),
            (Ids{"10", "1", "20", "2", "3"}));
  // The key is compared with the whole tag text, options included, so the bare name finds no
  // member. The message names the record by the text given to its table.
  EXPECT_EQ(List(R"({"sorting": {"key": "load", "ascending": true}})", rows),
            Json::parse(R"({"code":201,"data":null,"metadata":{"err_msg":)"
                        R"("load is not a valid key for sorting for raid.Row"}})"));
}

TEST(ListTest, StableDescendingReversesEqualKeys) {
  std::vector<Row> rows = Rows();
  // With one state for all rows, the descending answer is the input turned round. A stable sort
  // with a "greater" comparison would leave row 3 first, so descending has to be the ascending
  // result reversed.
  for (size_t i = 0; i < rows.size(); ++i) rows[i].State = "A";
  EXPECT_EQ(DataIds(List(R"({"sorting": {"key": "state", "ascending": false}})", rows)),
            (Ids{"20", "1", "2", "10", "3"}));
  for (auto [i, text] : {std::pair{0, "b"}, {1, "B"}, {2, "a"}, {3, "b"}, {4, "a"}}) {
    rows[static_cast<size_t>(i)].State = text;
  }
  // Row 10 has B, rows 2 and 20 have a, rows 3 and 1 have b; each pair stays in list order.
  EXPECT_EQ(DataIds(List(R"({"sorting": {"key": "state", "ascending": true}})", rows)),
            (Ids{"10", "2", "20", "3", "1"}));  // B, a, a, b, b
}

TEST(ListTest, UnorderedMembersAreInternalFailures) {
  // A map, an optional and a record, kinds for which reflectLess has no order. The keys do name
  // members, so the outcome is a panic and not a 201 refusal.
  for (const char* key : {"params", "serial", "notification"}) {
    TestExchange ex(std::string(R"({"sorting": {"key": ")") + key + R"(", "ascending": true}})");
    EXPECT_THROW(ListWithFilter(ex, Rows(), Offer()), log::Panic) << key;
    // The panic leaves ListWithFilter before an answer is written.
    EXPECT_FALSE(ex.answer) << key;
  }
  // "on" is found in Notification first (depth first, in member order), which every row
  // holds by value, so the rows without Extra do not matter.
  std::vector<Row> rows = Rows();
  // One row with Extra and four without: if the search went through Extra, a comparison would meet
  // a null pointer and panic.
  rows[1].Extra = std::make_shared<Alerts>();
  TestExchange nested(R"({"sorting": {"key": "on", "ascending": true}})");
  EXPECT_NO_THROW(ListWithFilter(nested, rows, Offer()));
  // A null pointer on the member path.
  struct Holder {
    std::shared_ptr<Alerts> Inner;
    static const RecordInfo& Describe() {
      static const RecordInfo info =
          Record<Holder>("raid.Holder").Field(&Holder::Inner, "inner").Build();
      return info;
    }
  };
  // Two elements give the sort a pair to compare. The second Inner stays null, and severity can be
  // reached only through Inner, so the path breaks there.
  std::vector<Holder> holders(2);
  holders[0].Inner = std::make_shared<Alerts>();
  TestExchange nullPath(R"({"sorting": {"key": "severity", "ascending": true}})");
  EXPECT_THROW(ListWithFilter(nullPath, holders, VoidOptions{}), log::Panic);
}

TEST(ListTest, PagingTable) {
  // Ids 1 to 25 already in order. No case here filters or sorts, so a page is a plain slice of
  // this list.
  std::vector<Row> many;
  for (int i = 1; i <= 25; ++i) {
    Row r;
    r.Id = std::to_string(i);
    many.push_back(r);
  }
  auto ids = [](int from, int to) {
    Ids out;
    for (int i = from; i <= to; ++i) out.push_back(std::to_string(i));
    return out;
  };
  struct Case {
    const char* pagination;
    Ids ids;
  };
  // A page starts at (page - 1) * limit: limit 10 and page 3 skip 20 rows and leave 21 to 25,
  // while limit 24 and page 2 leave only 25. A page below 1 counts as 1, and a limit of 0 or less
  // turns paging off whatever the page. The huge limits test the start for overflow: 2^62 times 2
  // is 2^63, one more than int64_t can hold, and the page must come out empty.
  const Case cases[] = {
      {R"({"limit": 10, "page": 3})", ids(21, 25)},
      {R"({"limit": 10, "page": 4})", {}},
      {R"({"limit": 10, "page": 0})", ids(1, 10)},
      {R"({"limit": 10, "page": 1})", ids(1, 10)},
      {R"({"limit": 10, "page": -2})", ids(1, 10)},
      {R"({"limit": 0, "page": 3})", ids(1, 25)},
      {R"({"limit": -5, "page": 3})", ids(1, 25)},
      {R"({"limit": 30, "page": 1})", ids(1, 25)},
      {R"({"limit": 30, "page": 2})", {}},
      {R"({"limit": 25, "page": 2})", {}},
      {R"({"limit": 24, "page": 2})", ids(25, 25)},
      {R"({"limit": 9223372036854775807, "page": 9223372036854775807})", {}},
      {R"({"limit": 4611686018427387904, "page": 3})", {}},  // the product just passes 2^63
      {R"({})", ids(1, 25)},
  };
  for (const Case& c : cases) {
    std::string request = std::string(R"({"pagination": )") + c.pagination + "}";
    Json body = List(request, many);
    EXPECT_EQ(DataIds(body), c.ids) << c.pagination;
    // The count covers the list before paging, so it stays 25 even when the page is empty.
    EXPECT_EQ(body.at("metadata").at("total_count"), 25) << c.pagination;
    Json sent = Json::parse(c.pagination);
    // The metadata repeats the numbers as sent, not as applied: page -2 comes back as -2 although
    // the first page is served. A number that was not sent comes back as 0.
    EXPECT_EQ(body.at("metadata").at("pagination"),
              (Json{{"limit", sent.contains("limit") ? sent["limit"] : Json(0)},
                    {"page", sent.contains("page") ? sent["page"] : Json(0)}}))
        << c.pagination;
  }
}

TEST(ListTest, BadBodiesAnswer201WithTheDecoderText) {
  struct Case {
    const char* body;
    const char* mentions;
  };
  // Quoted texts are the decoder's path to the bad value: member names are joined with dots and a
  // list element adds its index, as in filter.size.values[0]. The limit 9223372036854775808 is
  // 2^63, one above the largest int64_t. A size of -1 fails because size is unsigned, and "2", 1
  // and "true" fail because no JSON type is converted into another.
  const Case cases[] = {
      {"", "end of input"},
      {"{", "parse error"},
      {"[]", "expected an object"},
      {R"({"pagination": {"limit": 1.5}})", "\"pagination.limit\""},
      {R"({"pagination": {"page": "2"}})", "\"pagination.page\""},
      {R"({"pagination": {"limit": 9223372036854775808}})", "\"pagination.limit\""},
      {R"({"sorting": {"ascending": 1}})", "\"sorting.ascending\""},
      {R"({"sorting": "id"})", "\"sorting\""},
      {R"({"filter": {"size": {"operator": "ge", "values": [-1]}}})", "\"filter.size.values[0]\""},
      {R"({"filter": {"wearout": {"operator": "ge", "values": [2.5]}}})",
       "\"filter.wearout.values[0]\""},
      {R"({"filter": {"state": {"operator": "in", "values": [1]}}})", "\"filter.state.values[0]\""},
      {R"({"filter": {"is_locating": {"operator": "in", "values": ["true"]}}})",
       "\"filter.is_locating.values[0]\""},
  };
  for (const Case& c : cases) {
    Json body = List(c.body);
    EXPECT_EQ(body.at("code"), 201) << c.body;
    EXPECT_EQ(body.at("data"), nullptr) << c.body;
    // A part of the message is enough, as the wording for malformed JSON comes from the parser
    // library.
    EXPECT_NE(body.at("metadata").at("err_msg").get<std::string>().find(c.mentions),
              std::string::npos)
        << c.body << " -> " << body.at("metadata").at("err_msg");
  }
}

TEST(ListTest, EmptyBodyObjectAnswersTheWholeListAndEchoesZeroValues) {
  Json body = List("{\"unknown\": 1}");
  // The echoed filter is the client's and not the offer: op_options and options are null here
  // although Offer fills them. The rows are missing from this text and are checked by their ids
  // instead.
  Json golden = Json::parse(R"({
    "code": 0,
    "metadata": {
      "total_count": 5,
      "filter": {
        "state": {"op_options": null, "options": null, "operator": "", "values": null},
        "size": {"op_options": null, "options": null, "operator": "", "values": null},
        "wearout": {"op_options": null, "options": null, "operator": "", "values": null},
        "is_locating": {"op_options": null, "options": null, "operator": "", "values": null},
        "timestamp": {"op_options": null, "options": null, "operator": "", "values": null},
        "targets": {"op_options": null, "options": null, "operator": "", "values": null}
      },
      "sorting": {"key": "", "ascending": false},
      "pagination": {"limit": 0, "page": 0}
    }
  })");
  EXPECT_EQ(body.at("code"), golden.at("code"));
  // Json keeps members in insertion order and compares them in that order, so this pins the order
  // of the metadata members as well as their values.
  EXPECT_EQ(body.at("metadata"), golden.at("metadata"));
  EXPECT_EQ(DataIds(body), (Ids{"3", "10", "2", "1", "20"}));
}

TEST(ListTest, GoldenAnswerOfAFilteredSortedPage) {
  std::vector<Row> rows = Rows();
  // Row 3 alone gets these members, so the two rows of the page show them both filled and empty.
  rows[0].Params = {{"k", "v"}};
  rows[0].Serial = "S1";
  rows[0].Extra = std::make_shared<Alerts>();
  // The state filter keeps 3, 10, 2 and 20; size has an operator but no values and is not applied.
  // Descending by id gives 20, 10, 3, 2, and the second page of two holds 3 and 2.
  Json body = List(R"({"filter": {"state": {"operator": "in", "values": ["optimal", "degraded"],
                                            "op_options": ["x"]},
                                  "size": {"operator": "ge", "values": []}},
                       "sorting": {"key": "id", "ascending": false},
                       "pagination": {"limit": 2, "page": 2}})",
                   rows);
  // Load is 0 in both rows and Extra is null in row 2, so omitempty drops them, while an empty
  // serial is null and empty params are {}. In the echo a list sent empty stays [] and one not
  // sent is null. The client's op_options come back as sent, though "x" is not in the offer.
  Json golden = Json::parse(R"({
    "code": 0,
    "data": [
      {"id": "3", "state": "optimal", "size": 0, "wearout": -5, "is_locating": false,
       "timestamp": 100, "targets": ["0"], "params": {"k": "v"}, "serial": "S1",
       "notification": {"categories": [], "severity": "s3", "on": false},
       "extra": {"categories": [], "severity": "", "on": false}},
      {"id": "2", "state": "optimal", "size": 1000, "wearout": 7, "is_locating": true,
       "timestamp": 300, "targets": ["1", "2"], "params": {}, "serial": null,
       "notification": {"categories": [], "severity": "s2", "on": false}}
    ],
    "metadata": {
      "total_count": 4,
      "filter": {
        "state": {"op_options": ["x"], "options": null, "operator": "in",
                  "values": ["optimal", "degraded"]},
        "size": {"op_options": null, "options": null, "operator": "ge", "values": []},
        "wearout": {"op_options": null, "options": null, "operator": "", "values": null},
        "is_locating": {"op_options": null, "options": null, "operator": "", "values": null},
        "timestamp": {"op_options": null, "options": null, "operator": "", "values": null},
        "targets": {"op_options": null, "options": null, "operator": "", "values": null}
      },
      "sorting": {"key": "id", "ascending": false},
      "pagination": {"limit": 2, "page": 2}
    }
  })");
  EXPECT_EQ(body, golden);
}

TEST(ListTest, NoRowsMeansNothingIsExamined) {
  // With the usual rows the first two are refused with 201 and the third panics. These checks
  // happen only as rows are examined, so an empty list answers code 0.
  const char* requests[] = {
      R"({"sorting": {"key": "nothing", "ascending": true}})",
      R"({"filter": {"state": {"operator": "in", "values": ["not offered"]}}})",
      R"({"sorting": {"key": "params", "ascending": true}})",
  };
  for (const char* request : requests) {
    // The {} is an empty row list and replaces the default argument.
    Json body = List(request, {});
    EXPECT_EQ(body.at("code"), 0) << request;
    // An accepted list without rows is an empty array; null data belongs to refusals.
    EXPECT_EQ(body.at("data"), Json::array()) << request;
    EXPECT_EQ(body.at("metadata").at("total_count"), 0) << request;
  }
  // A filter that removes every row: the sort key is not looked at either.
  Json body = List(R"({"filter": {"size": {"operator": "ge", "values": [99999]}},
                       "sorting": {"key": "nothing", "ascending": true}})");
  // The largest size is 1000, so the filter leaves no row for the sort.
  EXPECT_EQ(body.at("code"), 0);
  EXPECT_EQ(body.at("data"), Json::array());
}

TEST(ListTest, PointerRowsAndFilterKeysTheRowLacks) {
  std::vector<std::shared_ptr<Row>> rows;
  for (const Row& r : Rows()) rows.push_back(std::make_shared<Row>(r));
  TestExchange ex(R"({"sorting": {"key": "nothing", "ascending": true}})");
  ListWithFilter(ex, rows, Offer());
  // The star in front of the record name shows that the rows are pointers; plain rows give
  // "raid.Row".
  EXPECT_EQ(ex.Body().at("metadata").at("err_msg"),
            "nothing is not a valid key for sorting for *raid.Row");

  TestExchange sorted(R"({"sorting": {"key": "id", "ascending": true}})");
  ListWithFilter(sorted, rows, Offer());
  EXPECT_EQ(DataIds(sorted.Body()), (Ids{"1", "2", "3", "10", "20"}));
  EXPECT_EQ(rows[0]->Id, "3");  // the caller's list is left as it was

  StrayFilter stray;
  // The operator and the value are both offered, which leaves one reason to refuse: Row has no
  // filterKey "model".
  stray.Model = MultiSelectOption<std::string>::Offer({"in"}, {"m"});
  TestExchange missing(R"({"filter": {"model": {"operator": "in", "values": ["m"]}}})");
  ListWithFilter(missing, rows, stray);
  EXPECT_EQ(missing.Body().at("metadata").at("err_msg"), "filter key not found in the model");
}

TEST(ListTest, VoidOptionsListsEchoAnEmptyFilter) {
  // A list with VoidOptions takes no filter, so this one is ignored and all five rows are counted.
  // With RowFilter the value "x" would be refused as not offered.
  TestExchange ex(R"({"filter": {"state": {"operator": "in", "values": ["x"]}}})");
  ListWithFilter(ex, Rows(), VoidOptions{});
  EXPECT_EQ(ex.Body().at("metadata").at("filter"), Json::object());
  EXPECT_EQ(ex.Body().at("metadata").at("total_count"), 5);
}

TEST(ListTest, OfferEncodesAsItsFilterOptionsRoute) {
  // An offer leaves operator and values to the client, hence "" and null. Range and interval
  // options have no list of values, so their options are null too.
  EXPECT_EQ(Encode(Offer()), Json::parse(R"({
    "state": {"op_options": ["in"], "options": ["optimal", "degraded", "Failed"],
              "operator": "", "values": null},
    "size": {"op_options": ["ge", "le"], "options": null, "operator": "", "values": null},
    "wearout": {"op_options": ["ge", "le"], "options": null, "operator": "", "values": null},
    "is_locating": {"op_options": ["in"], "options": [true, false], "operator": "",
                    "values": null},
    "timestamp": {"op_options": ["in"], "options": null, "operator": "", "values": null},
    "targets": {"op_options": ["in"], "options": ["0", "1", "2"], "operator": "",
                "values": null}
  })"));
}

}  // namespace
}  // namespace tolvamgr::api::web::respond
