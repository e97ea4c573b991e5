#include "agent/pkg/validation/hostname.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace nuvra::validation {
namespace {

// Checks the given host name inside a private UTS namespace of a child:
// 0 accepted, 1 refused with the expected message, 77 no namespace here.
int CheckInUtsNamespace(const std::string& name) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(name.data(), name.size()) != 0) {
      ::_exit(77);
    }
    auto s = ValidateHostname();
    if (s) ::_exit(0);
    const std::string want =
        "invalid character in node hostname (see RFC952) some k8s components may work "
        "incorrectly: " +
        name;
    ::_exit(s.error().text() == want ? 1 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST(ValidateHostnameTest, UnderscoreIsRefusedDashesPass) {
  struct Case {
    std::string name;
    int want;
  } cases[] = {{"node_1", 1}, {"_", 1}, {"node-1.example", 0}, {"node1", 0}};
  for (const auto& c : cases) {
    const int rc = CheckInUtsNamespace(c.name);
    if (rc == 77) GTEST_SKIP() << "cannot make a UTS namespace here";
    EXPECT_EQ(rc, c.want) << c.name;
  }
}

}  // namespace
}  // namespace nuvra::validation
