/*
 * Checks parsing, membership and printing of addresses with literal texts, including the places
 * where IPv4 and IPv6 forms meet.
 */
#include "agent/pkg/utils/routing/ip.h"

#include <gtest/gtest.h>

namespace nuvra::routing {
namespace {

TEST(ParseCIDR, Table) {
  struct Case {
    std::string text;
    // Success and failure share one column, since String() and the error text are both plain
    // strings.
    std::string want;  // the network, or the error
  };
  const std::vector<Case> cases = {
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"192.168.1.1/32", "192.168.1.1/32"},
      {"fd00::1/64", "fd00::/64"},
      {"10.0.0.0/33", "invalid CIDR address: 10.0.0.0/33"},
      {"10.0.0.0", "invalid CIDR address: 10.0.0.0"},
      {"10.0.0.0/+8", "invalid CIDR address: 10.0.0.0/+8"},
      {"10.0.0.0/", "invalid CIDR address: 10.0.0.0/"},
      {"host/8", "invalid CIDR address: host/8"},
  };
  for (const Case& c : cases) {
    auto n = ParseCIDR(c.text);
    EXPECT_EQ(n ? n->String() : n.error().text(), c.want) << c.text;
  }
}

TEST(IPNet, Contains) {
  // With /17 the top bit of the third byte decides, so 127 is the last value inside and 128 the
  // first outside.
  const IPNet v4 = *ParseCIDR("10.1.0.0/17");
  EXPECT_TRUE(v4.Contains(*ParseIP("10.1.127.255")));
  EXPECT_FALSE(v4.Contains(*ParseIP("10.1.128.0")));
  EXPECT_TRUE(v4.Contains(*ParseIP("::ffff:10.1.0.1")));
  EXPECT_FALSE(v4.Contains(*ParseIP("fd00::1")));
  // Even a zero-length prefix does not match across families, as the sizes are compared first.
  EXPECT_FALSE(ParseCIDR("::/0")->Contains(*ParseIP("10.1.0.1")));
  EXPECT_TRUE(ParseCIDR("::ffff:10.0.0.0/104")->Contains(*ParseIP("10.2.3.4")));
  EXPECT_FALSE(v4.Contains(IP{}));
}

TEST(IPString, Forms) {
  EXPECT_EQ(IPString(*ParseIP("10.0.0.5")), "10.0.0.5");
  EXPECT_EQ(IPString(*ParseIP("::ffff:10.0.0.5")), "10.0.0.5");
  EXPECT_EQ(IPString(*ParseIP("fd00:0:0::5")), "fd00::5");
  EXPECT_EQ(IPString({}), "<nil>");
}

}  // namespace
}  // namespace nuvra::routing
