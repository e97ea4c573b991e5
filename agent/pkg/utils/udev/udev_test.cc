/*
 * Tests the parsing of kernel device messages and the one-shot wait built on it. Most waits run
 * over a PairSource, whose writer end lets a test queue chosen messages with a chosen sender id.
 * They cover events sent during the action, timeouts, a late acceptance and a failing action. The
 * last test uses the real kernel socket and skips itself where the machine does not permit that.
 */
#include "agent/pkg/utils/udev/udev.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "testing/fake-udev/fake_udev.h"

namespace nuvra::udev {
namespace {

using namespace std::chrono_literals;

using fake_udev::KernelMessage;
using fake_udev::PairSource;

// Wraps the fake's sender so that a failed send is reported as a test failure. It does not own the
// descriptor, which belongs to the source inside the monitor.
struct Sender {
  int fd;
  void Send(const std::string& data, uint32_t pid = 0) const {
    ASSERT_TRUE((fake_udev::Sender{fd}.Send(data, pid)));
  }
};

bool IsDiskAdd(const Event& e) {
  return e.Action == "add" && e.SubSystem == "block" && e.DevType == "disk";
}

TEST(ParseKernelMessageTest, FieldsAndRefusals) {
  const std::string good = KernelMessage("add", "/devices/x/sdb", "block", "disk", "sdb");
  auto e = ParseKernelMessage({good, 0});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Action, "add");
  EXPECT_EQ(e->SubSystem, "block");
  EXPECT_EQ(e->DevType, "disk");
  EXPECT_EQ(e->DevPath, "/devices/x/sdb");
  EXPECT_EQ(e->DevName, "sdb");
  EXPECT_EQ(e->Env.at("SEQNUM"), "7");
  EXPECT_NE(e->GoString().find("DevName:\"sdb\""), std::string::npos);

  // The same bytes that parsed above are refused once the sender id is not zero.
  EXPECT_FALSE(ParseKernelMessage({good, 1234})) << "not sent by the kernel";
  std::string bad_header = good;
  // The header now starts with "rem" while the ACTION pair still says "add", and this mismatch
  // alone causes the refusal.
  bad_header.replace(0, 3, "rem");
  EXPECT_FALSE(ParseKernelMessage({bad_header, 0}));
  // The explicit length keeps the bytes after the embedded NUL. This header has no matching ACTION
  // pair, so the message is refused.
  EXPECT_FALSE(ParseKernelMessage({std::string("libudev\0\xfe\xed", 10), 0}));
}

TEST(WaitForEventTest, EventDuringTheActionIsReturnedAfterIt) {
  auto src = std::make_unique<PairSource>();
  Sender sender{src->writer()};
  auto m = NewMonitorWithSource(std::move(src));
  bool action_ran = false;
  auto e = m->WaitForEvent(
      [&] {
        // Each message before the wanted one fails for a different reason: the first is a
        // partition, the second has the wrong action, and the third fits but comes from sender 99.
        sender.Send(KernelMessage("add", "/d/sdb1", "block", "partition", "sdb1"));
        sender.Send(KernelMessage("change", "/d/sdb", "block", "disk", "sdb"));
        sender.Send(KernelMessage("add", "/d/sdx", "block", "disk", "sdx"), 99);
        sender.Send(KernelMessage("add", "/d/sdb", "block", "disk", "sdb"));
        // This one fits too, but the reader stops at the first match, so sdb is the result.
        sender.Send(KernelMessage("add", "/d/sdc", "block", "disk", "sdc"));
        action_ran = true;
        return Status();
      },
      IsDiskAdd, Duration{30 * Duration::kSecond});
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_TRUE(action_ran);
  EXPECT_EQ(e->DevName, "sdb");

  // One wait per monitor.
  auto again = m->WaitForEvent(nullptr, IsDiskAdd, Duration{0});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().text().starts_with("cannot subscribe to udev monitor: "));
}

TEST(WaitForEventTest, TimesOutWhenNothingFits) {
  auto src = std::make_unique<PairSource>();
  Sender sender{src->writer()};
  auto m = NewMonitorWithSource(std::move(src));
  // Sent before the wait begins, the message is still read from the queue, and it is the predicate
  // that turns it down.
  sender.Send(KernelMessage("add", "/d/sdb", "block", "disk", "sdb"));
  auto e = m->WaitForEvent(
      nullptr, [](const Event&) { return false; }, Duration{200 * Duration::kMillisecond});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "Timed out while waiting for udev event");
}

// The wait gives up after 50 ms while the reader is still inside the predicate until 300 ms. The
// reader must then notice that the wait is over and return, or the join would hang.
TEST(WaitForEventTest, AcceptedEventAfterTheTimeoutDoesNotBlockTheReader) {
  auto src = std::make_unique<PairSource>();
  Sender sender{src->writer()};
  auto m = NewMonitorWithSource(std::move(src));
  // The predicate accepts only once the wait's limit has passed, so the
  // reader offers its event when nobody takes it any more.
  const auto late = std::chrono::steady_clock::now() + 300ms;
  std::atomic<bool> offered{false};
  sender.Send(KernelMessage("add", "/d/sdb", "block", "disk", "sdb"));
  auto e = m->WaitForEvent(
      nullptr,
      [&](const Event&) {
        std::this_thread::sleep_until(late);
        offered = true;
        return true;
      },
      Duration{50 * Duration::kMillisecond});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "Timed out while waiting for udev event");
}

TEST(WaitForEventTest, FailingActionReturnsItsErrorUnchanged) {
  auto m = NewMonitorWithSource(std::make_unique<PairSource>());
  const Error failure("attach failed");
  // With a limit of one hour, the test finishes quickly only if a failing action skips the wait.
  auto e = m->WaitForEvent([&] { return Status(std::unexpected(failure)); }, IsDiskAdd,
                           Duration{3600 * Duration::kSecond});
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error() == failure);
}

// A real kernel event: asking the kernel to announce a loop device again.
TEST(WaitForEventTest, RealKernelEventFromALoopDevice) {
  std::string name;
  for (int i = 0; i < 8 && name.empty(); ++i) {
    const std::string n = "loop" + std::to_string(i);
    // The first loop device whose uevent file is writable is used, and finding it ends the loop.
    if (::access(("/sys/block/" + n + "/uevent").c_str(), W_OK) == 0) name = n;
  }
  // Missing devices, permissions or sockets are limits of the machine, so they skip the test and
  // do not fail it.
  if (name.empty()) GTEST_SKIP() << "no writable loop device here";
  auto m = NewMonitor();
  if (!m) GTEST_SKIP() << m.error().text();
  auto e = (*m)->WaitForEvent(
      [&]() -> Status {
        std::ofstream f("/sys/block/" + name + "/uevent");
        f << "add";
        // The text is buffered until the close, so the stream is checked only afterwards, when a
        // refused write shows up.
        f.close();
        if (!f) return std::unexpected(Error("cannot write uevent"));
        return {};
      },
      [&](const Event& ev) { return IsDiskAdd(ev) && ev.DevName == name; },
      Duration{60 * Duration::kSecond});
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->DevPath, "/devices/virtual/block/" + name);
  EXPECT_EQ(e->Env.at("SUBSYSTEM"), "block");
}

}  // namespace
}  // namespace nuvra::udev
