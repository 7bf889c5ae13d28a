/*
 * Runs a table of header values, mostly near misses of the accepted form, through the header
 * parser and compares the token it gives.
 */
#include "mgr/api/utils/bearer.h"

#include <gtest/gtest.h>

namespace tolvamgr::api::utils {
namespace {

TEST(BearerTest, OnlyTheExactTwoPartFormGivesAToken) {
  struct Case {
    std::string header;
    std::string token;
  } cases[] = {
      {"Bearer abc", "abc"}, {"bearer abc", ""},     {"Bearer  abc", ""},
      {"Bearer", ""},        {"Bearer abc def", ""}, {"", ""},
      {"Bearer ", ""},       {"Basic abc", ""},      {" Bearer abc", ""},
  };
  // The header is streamed so that a failing row names itself.
  for (const Case& c : cases) EXPECT_EQ(BearerFromHeader(c.header), c.token) << c.header;
}

}  // namespace
}  // namespace tolvamgr::api::utils
