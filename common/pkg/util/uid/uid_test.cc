/*
 * Checks length, letters and edge cases; with 300 draws from three letters, the chance of missing
 * one is about 3 * (2/3)^300, practically zero.
 */
#include "common/pkg/util/uid/uid.h"

#include <gtest/gtest.h>

#include <set>

namespace nuvra::uid {
namespace {

TEST(RandomStringTest, LengthAlphabetAndSpread) {
  const std::string alphabet = "abc";
  const std::string s = RandomString(alphabet, 300);
  ASSERT_EQ(s.size(), 300u);
  std::set<char> seen(s.begin(), s.end());
  EXPECT_EQ(seen, (std::set<char>{'a', 'b', 'c'}));
  EXPECT_EQ(RandomString(alphabet, 0), "");
  EXPECT_EQ(RandomString("x", 3), "xxx");
  EXPECT_EQ(RandomString("", 3), "");
}

}  // namespace
}  // namespace nuvra::uid
