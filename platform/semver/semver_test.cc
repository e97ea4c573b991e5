/*
 * Checks version parsing, ordering and constraint matching through the public functions. Tables of
 * inputs and expected results drive the loops, and the matching table feeds both
 * Constraints::Parse and NewVersion before it asks Check. Error texts are part of what is tested:
 * a refused version must give its fixed message, and a refused constraint must give the fixed
 * prefix.
 */
#include "platform/semver/semver.h"

#include <gtest/gtest.h>

namespace nuvra::semver {
namespace {

// Rows that parse are compared through String(), so 1 must come back as 1.0.0 and the leading v
// must vanish. Rows with ok false leave normal unused.
TEST(Version, LenientForm) {
  struct Case {
    const char* text;
    bool ok;
    const char* normal;
  } cases[] = {
      {"1", true, "1.0.0"},
      {"1.2", true, "1.2.0"},
      {"v1.2.3", true, "1.2.3"},
      {"1.19.0-rc.1+build.5", true, "1.19.0-rc.1+build.5"},
      {"1.2.3-beta-2", true, "1.2.3-beta-2"},
      {"1.2.3.4", false, ""},
      {"", false, ""},
      {"v", false, ""},
      {"1..2", false, ""},
      {"1.2.3-", false, ""},
      {"1.2.3-a..b", false, ""},
      {"1.2.3+", false, ""},
      {"1.x", false, ""},
      {"99999999999999999999", false, ""},
      {" 1.2.3", false, ""},
  };
  for (const auto& c : cases) {
    auto v = NewVersion(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (v) {
      EXPECT_EQ(v->String(), c.normal) << c.text;
    } else {
      EXPECT_EQ(v.error().text(), "Invalid Semantic Version");
    }
  }
}

// The list is in rising order and each entry is compared with its successor. It covers numeric
// parts compared by value, beta.2 before beta.11, and a shorter pre-release before a longer one,
// alpha before alpha.1.
TEST(Version, Precedence) {
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1",
                           "1.1.0", "2.0.0"};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    // New entries must be valid versions, because the parse results are dereferenced directly.
    EXPECT_LT(NewVersion(ordered[i])->Compare(*NewVersion(ordered[i + 1])), 0)
        << ordered[i] << " < " << ordered[i + 1];
  }
  EXPECT_EQ(NewVersion("1.2.3+a")->Compare(*NewVersion("1.2.3+b")), 0);
}

TEST(Constraints, Check) {
  struct Case {
    const char* constraint;
    const char* version;
    bool want;
  } cases[] = {
      {">= 1.19", "1.19.0", true},
      {">= 1.19", "1.18.9", false},
      {"< 1.19", "1.18.20", true},
      {"< 1.19", "1.19.0", false},
      {">=1.19.0", "v1.20.4", true},
      {"= 1.2.3", "1.2.3", true},
      {"1.2.3", "1.2.4", false},
      {"1.2", "1.2.7", true},  // a partial version is a range
      {"1.2", "1.3.0", false},
      {"1.2.x", "1.2.9", true},
      {"*", "4.5.6", true},
      {"!= 1.2.3", "1.2.4", true},
      {"!= 1.2", "1.2.4", false},
      {"> 1.2", "1.2.9", false},  // greater than the whole 1.2 range
      {"> 1.2", "1.3.0", true},
      {"> 1", "1.9.0", false},
      {"<= 1.2", "1.2.9", true},
      {"<= 1.2", "1.3.0", false},
      {"~1.2.3", "1.2.9", true},
      {"~1.2.3", "1.3.0", false},
      {"~1", "1.9.0", true},
      {"~> 1.2", "1.2.0", true},
      {"^1.2.3", "1.9.9", true},
      {"^1.2.3", "2.0.0", false},
      {"^0.2.3", "0.2.9", true},
      {"^0.2.3", "0.3.0", false},
      {"^0.0.3", "0.0.4", false},
      {"1.2 - 1.4.5", "1.4.5", true},
      {"1.2 - 1.4.5", "1.4.6", false},
      {"1.2 - 1.4.5", "1.1.9", false},
      {">= 1.2, < 1.4", "1.3.1", true},
      {">= 1.2 < 1.4", "1.4.0", false},
      {"< 1.2 || >= 2", "2.1.0", true},
      {"< 1.2 || >= 2", "1.5.0", false},
      // Pre-releases match only comparisons that name one.
      {">= 1.19", "1.20.0-rc.1", false},
      {">= 1.19.0-0", "1.20.0-rc.1", true},
      {"< 1.20", "1.19.0-beta.1", false},
      {"!= 1.2.3", "1.2.4-beta", true},
  };
  for (const auto& c : cases) {
    auto cs = Constraints::Parse(c.constraint);
    // ASSERT ends the test at a row that does not parse, because the call to Check below needs
    // both values.
    ASSERT_TRUE(cs) << c.constraint << ": " << cs.error().text();
    auto v = NewVersion(c.version);
    ASSERT_TRUE(v) << c.version;
    EXPECT_EQ(cs->Check(*v), c.want) << c.constraint << " on " << c.version;
  }
}

// The inputs fail at different points of Parse: an empty group, an operator without a version, a
// part that is no number, four parts, and a comma with nothing after it.
TEST(Constraints, Improper) {
  for (const char* bad : {"", ">=", "1.2 ||", ">= abc", "1.2.3.4", "> 1,", "=> =>"}) {
    auto cs = Constraints::Parse(bad);
    EXPECT_FALSE(cs.has_value()) << bad;
    if (!cs) {
      // Only the prefix is compared, since the rest repeats the offending group.
      EXPECT_EQ(cs.error().text().rfind("improper constraint: ", 0), 0u) << bad;
    }
  }
}

}  // namespace
}  // namespace nuvra::semver
