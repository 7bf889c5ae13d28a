// The host token's letters: every letter equally likely, whatever bytes the generator gives.

#include "mgr/cmd/host_token.h"

#include <map>
#include <vector>

#include <gtest/gtest.h>

namespace tolvamgr::cmd {
namespace {

TEST(HostTokenTest, BytesThatWouldFavourSomeLettersAreDrawnAgain) {
  // 252..255 would give a, b, c and d a fifth more chances than the others.
  std::vector<uint8_t> bytes = {252, 253, 254, 255, 0, 20, 21, 251};
  bytes.resize(8 + 12, 1);
  size_t next = 0;
  std::string token = DrawHostToken([&] { return bytes[next++]; });
  EXPECT_EQ(token, "azaz" + std::string(12, 'b'));
  EXPECT_EQ(next, bytes.size());
}

TEST(HostTokenTest, EveryAcceptedByteValueGivesEachLetterEqually) {
  unsigned counter = 0;
  std::map<char, int> seen;
  // 63 tokens of 16 letters take every byte value 0..255 four times over.
  for (int i = 0; i < 63; ++i) {
    for (char c : DrawHostToken([&] { return static_cast<uint8_t>(counter++); })) ++seen[c];
  }
  ASSERT_EQ(seen.size(), 21u);
  for (auto [letter, count] : seen) EXPECT_EQ(count, 48) << letter;
}

TEST(HostTokenTest, SystemTokensUseOnlyTheAllowedLetters) {
  const std::string allowed = kHostTokenLetters;
  std::string a = NewHostToken(), b = NewHostToken();
  EXPECT_EQ(a.size(), kHostTokenLength);
  EXPECT_EQ(a.find_first_not_of(allowed), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tolvamgr::cmd
