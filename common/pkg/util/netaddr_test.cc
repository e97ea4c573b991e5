/*
 * Pins the accepted and rejected address texts, the canonical output and the host:port rules. Most
 * cases sit in tables, and each check prints its input on failure, so a broken row can be told
 * from the others.
 */
#include "common/pkg/util/netaddr.h"

#include <gtest/gtest.h>

namespace nuvra::util {
namespace {

TEST(IPString, CanonicalForms) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"::FFFF:0a00:0001", "10.0.0.1"},
      {"FE80::1", "fe80::1"},
      {"fe80:0:0:0:0:0:0:1", "fe80::1"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      // A single zero group is written out; of two equal runs the first
      // becomes "::".
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:0:0:1:0:0:1:1", "2001::1:0:0:1:1"},
      {"2001:db8:0:0:1:0:0:0", "2001:db8:0:0:1::"},
      {"::1.2.3.4", "::102:304"},
      {"0002:0db8::00a0", "2:db8::a0"},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.in);
    // Stops the test before the next line would dereference an empty optional.
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(IPString(*ip), c.want) << c.in;
  }
  // These include a leading zero, too few and too many octets, a zone, brackets, an octet above
  // 255 and a leading space.
  for (const char* bad : {"", "010.0.0.1", "1.2.3", "1.2.3.4.5", "fe80::1%eth0", "[::1]",
                          "kubernetes", "256.0.0.1", " 1.2.3.4"}) {
    EXPECT_FALSE(ParseIP(bad)) << bad;
  }
}

TEST(IPFromBytes, BinaryForms) {
  // The explicit length 4 matters: without it the string would end at the first zero byte.
  EXPECT_EQ(IPString(*IPFromBytes(std::string("\x0a\x00\x00\x01", 4))), "10.0.0.1");
  EXPECT_EQ(IPString(*IPFromBytes(std::string(15, '\0') + "\x01")), "::1");
  EXPECT_FALSE(IPFromBytes("abc"));
}

TEST(SplitHostPort, GoRules) {
  // For rows with ok false, host and port are not compared.
  struct Case {
    std::string in;
    bool ok;
    std::string host, port;
  } cases[] = {
      {"10.0.0.1:443", true, "10.0.0.1", "443"},
      {"[::1]:443", true, "::1", "443"},
      {"kubernetes:https", true, "kubernetes", "https"},
      {"host:", true, "host", ""},
      {":80", true, "", "80"},
      {"[fe80::1%eth0]:1", true, "fe80::1%eth0", "1"},
      {"10.0.0.1", false, "", ""},
      {"::1", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1]x:1", false, "", ""},
      {"a:b:c", false, "", ""},
      {"a[b:1", false, "", ""},
      {"a]b:1", false, "", ""},
  };
  for (const auto& c : cases) {
    auto got = SplitHostPort(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (got) {
      EXPECT_EQ(got->first, c.host) << c.in;
      EXPECT_EQ(got->second, c.port) << c.in;
    }
  }
}

TEST(JoinHostPort, BracketsOnlyIPv6AndReadsBack) {
  EXPECT_EQ(JoinHostPort("10.0.0.1", "443"), "10.0.0.1:443");
  EXPECT_EQ(JoinHostPort("master.example", "6443"), "master.example:6443");
  EXPECT_EQ(JoinHostPort("fd00::1", "443"), "[fd00::1]:443");
  // The last host names an IPv4 address but is written with colons, so it too gets brackets; the
  // text comes back as written, not in canonical form.
  for (std::string_view host : {"10.0.0.1", "fd00::1", "::ffff:10.0.0.1"}) {
    auto back = SplitHostPort(JoinHostPort(host, "443"));
    ASSERT_TRUE(back) << host;
    EXPECT_EQ(back->first, host);
    EXPECT_EQ(back->second, "443");
  }
}

}  // namespace
}  // namespace nuvra::util
