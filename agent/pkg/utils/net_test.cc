/*
 * Tests parsing with a table, resolving with a prepared lookup, and the search for the external
 * address in network namespaces built for the purpose. Each namespace lives in a forked child, so
 * the interfaces made there do not touch the machine's own. The child answers through its exit
 * status: 0 for success, 77 for a setup that is not possible here, anything else for a failure.
 */
#include "agent/pkg/utils/net.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

namespace nuvra::utils {
namespace {

TEST(ParseIPv4Test, Table) {
  struct Case {
    std::string in;
    std::string ip;  // empty: none
    int prefix;
  } cases[] = {
      {"10.1.2.3", "10.1.2.3", 32},
      {"10.0.0.0/8", "10.0.0.0", 8},
      {"10.1.2.3/24", "10.1.2.3", 24},
      {"10.0.0.0/0", "10.0.0.0", 0},
      {"10.0.0.0/+16", "10.0.0.0", 16},
      {"::ffff:192.168.1.1", "192.168.1.1", 32},
      {"10.0.0.0/33", "", 0},
      {"10.0.0.0/-1", "", 0},
      {"10.0.0.0/x", "", 0},
      {"10.0.0.0/", "", 0},
      {"10.0.0.0/8/9", "", 0},
      {"fe80::1", "", 0},
      {"fe80::1/64", "", 0},
      {"host.example", "", 0},
      {"010.0.0.1", "", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    auto got = ParseIPv4(c.in);
    EXPECT_EQ(got.ip ? IPv4String(*got.ip) : "", c.ip) << c.in;
    EXPECT_EQ(got.prefix, c.prefix) << c.in;
  }
}

TEST(ValidateResolveTest, LiteralNameAndFailure) {
  std::map<std::string, Result<std::vector<std::string>>> answers{
      {"two.example", std::vector<std::string>{"2001:db8::1", "192.0.2.1", "192.0.2.2"}},
      {"bad.example", std::unexpected(Error("lookup bad.example: no such host"))},
      {"six.example", std::vector<std::string>{"2001:db8::2"}},
  };
  auto lookup = [&](const std::string& name) { return answers.at(name); };
  auto r = ValidateResolveToIPv4SliceWithLookupFunction(
      {"10.0.0.1", "two.example", "bad.example", "six.example", "10.0.0.1/8"}, lookup);
  ASSERT_EQ(r.results.size(), 5u);
  EXPECT_EQ(IPv4String(*r.results[0]), "10.0.0.1");
  EXPECT_EQ(IPv4String(*r.results[1]), "192.0.2.1");
  EXPECT_FALSE(r.results[2]);
  // A name with only IPv6 addresses gives an absent result but adds nothing to err.
  EXPECT_FALSE(r.results[3]);
  EXPECT_EQ(IPv4String(*r.results[4]), "10.0.0.1");
  std::vector<std::string> all;
  for (const auto& ip : r.all) all.push_back(IPv4String(ip));
  EXPECT_EQ(all, (std::vector<std::string>{"10.0.0.1", "192.0.2.1", "192.0.2.2", "10.0.0.1"}));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text(), "lookup bad.example: no such host");
}

TEST(ValidateResolveTest, SystemResolverFindsLocalhost) {
  auto r = ValidateResolveToIPv4Slice({"localhost"});
  ASSERT_EQ(r.results.size(), 1u);
  ASSERT_TRUE(r.results[0]);
  EXPECT_EQ(IPv4String(*r.results[0]), "127.0.0.1");
}

// Runs fn in a child inside a fresh network namespace; fn's return is the
// child's exit status. Skips when namespaces cannot be made here.
int InNetNamespace(const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Leaves with _exit so that the child does not run the test program's exit handlers or flush
    // its copied buffers.
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 99 stands for a child that did not exit normally, for example one ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST(GetExternalIPTest, OnlyLoopbackAndIPv6GivesNotFound) {
  const int rc = InNetNamespace([] {
    if (std::system(
            "ip link set lo up && ip addr add 10.7.7.7/24 dev lo && ip link add d0 type bridge && "
            "ip -6 addr add 2001:db8::5/64 dev d0 nodad && ip link set d0 up") != 0) {
      return 77;
    }
    auto ip = GetExternalIP();
    return !ip && ip.error().text() == "not found an ipv4 address" ? 0 : 1;
  });
  if (rc == 77) GTEST_SKIP() << "cannot make a network namespace here";
  EXPECT_EQ(rc, 0);
}

TEST(GetExternalIPTest, SkipsDownInterfacesAndTakesTheFirstUpAddress) {
  const int rc = InNetNamespace([] {
    if (std::system(
            "ip link set lo up && ip addr add 10.7.7.7/24 dev lo && ip link add d0 type bridge && "
            "ip addr add 10.9.9.9/24 dev d0 && "
            "ip link add d1 type bridge && ip addr add 10.1.1.1/24 dev d1 && "
            "ip addr add 10.1.1.2/24 dev d1 && ip link set d1 up") != 0) {
      return 77;
    }
    auto ip = GetExternalIP();
    return ip && *ip == "10.1.1.1" ? 0 : 1;
  });
  if (rc == 77) GTEST_SKIP() << "cannot make a network namespace here";
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace nuvra::utils
