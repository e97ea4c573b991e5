/*
 * Follows real descriptors on /dev/null through a move, Close, Release and Reset, to check when
 * UniqueFd closes and when it does not.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

namespace nuvra {
namespace {

// F_GETFD changes nothing and fails for a number that is not open.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceAndHandsOver) {
  int raw = -1;
  {
    UniqueFd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    raw = a.get();
    ASSERT_TRUE(a.valid());
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));

  UniqueFd c(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(c.Close(), 0);
  EXPECT_FALSE(c.valid());
  // A second Close holds nothing and reports success.
  EXPECT_EQ(c.Close(), 0);

  UniqueFd d(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int kept = d.Release();
  EXPECT_FALSE(d.valid());
  // After Release the descriptor is the test's to close.
  EXPECT_TRUE(IsOpen(kept));
  ::close(kept);

  // Closing on the way out of a failure keeps the errno being reported.
  UniqueFd e(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  errno = ENOSPC;
  e.Reset();
  EXPECT_EQ(errno, ENOSPC);
}

}  // namespace
}  // namespace nuvra
