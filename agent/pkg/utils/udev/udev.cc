/*
 * Waits for one kernel device event that a predicate accepts, while an action that may cause it
 * runs. The netlink socket is bound when the monitor is created, so messages queue from then on.
 * WaitForEvent starts a reader thread that receives, parses and filters them, and runs the action
 * on the calling thread. An accepted event passes between the two through a Handover guarded by a
 * mutex. Every way out after the thread has started stops and joins it first.
 */
#include "agent/pkg/utils/udev/udev.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/pkg/log/log.h"
#include "base/clock.h"
#include "base/fd.h"

namespace nuvra::udev {

namespace {

const log::Logger& Logger() {
  static const log::Logger logger = log::New("udev");
  return logger;
}

// Owns the netlink socket and hands out one datagram for each call.
class NetlinkSource final : public EventSource {
 public:
  explicit NetlinkSource(UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const override { return fd_.get(); }

  Result<std::optional<RawMessage>> Receive() override {
    std::string buf(64 * 1024, '\0');
    sockaddr_nl from{};
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &from;
    // The sender's address is requested because its port id is what tells kernel messages from
    // those of other processes.
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // The call must not block: after a false wakeup the reader has to return to poll, where it can
    // also see the stop signal.
    const ssize_t n = ::recvmsg(fd_.get(), &msg, MSG_DONTWAIT);
    if (n < 0) {
      // A full receive queue loses events but the channel stays usable.
      if (errno == EAGAIN || errno == EINTR || errno == ENOBUFS) return std::nullopt;
      return std::unexpected(Error::Errno(errno, "recvmsg"));
    }
    buf.resize(static_cast<size_t>(n));
    return RawMessage{std::move(buf), from.nl_pid};
  }

 private:
  UniqueFd fd_;
};

void AppendQuoted(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ':';
  out += Quote(value);
}

class MonitorImpl final : public Monitor {
 public:
  explicit MonitorImpl(std::unique_ptr<EventSource> source) : source_(std::move(source)) {}

  Result<Event> WaitForEvent(const ActionFunc& action, const EventPredicate& predicate,
                             Duration limit) override {
    // Taking the source out of the member makes the monitor single-use: a second call finds it
    // null and fails. The local owner also closes the subscription on return.
    std::unique_ptr<EventSource> source = std::move(source_);
    if (!source) {
      return std::unexpected(Error::Wrap(Error("the monitor served a wait already"),
                                         "cannot subscribe to udev monitor"));
    }
    UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (stop.get() < 0) {
      return std::unexpected(
          Error::Wrap(Error::Errno(errno, "eventfd"), "cannot subscribe to udev monitor"));
    }
    // The reader holds references to this and to the other locals, so it has to be joined before
    // any return.
    Handover handover;
    std::thread reader([&] { Read(*source, stop.get(), predicate, handover); });
    // The reader can block in two places, so it is woken in two ways: the flag and condition
    // variable free it while it offers an event, and the eventfd frees it from poll.
    auto end = [&] {
      {
        // Setting the flag under the lock keeps the reader from missing it between testing the
        // condition and going to sleep.
        std::lock_guard lock(handover.mu);
        handover.ended = true;
      }
      handover.cv.notify_all();
      const uint64_t one = 1;
      (void)!::write(stop.get(), &one, sizeof one);
      reader.join();
    };

    if (action) {
      if (auto s = action(); !s) {
        end();
        return std::unexpected(s.error());
      }
    }
    // The clock starts only after the action, so a slow action does not use up the limit.
    const auto deadline = SystemClock().MonotonicNow() + limit.chrono();
    std::optional<Event> got;
    {
      std::unique_lock lock(handover.mu);
      // The condition is tested before sleeping, so an event offered during the action is taken at
      // once, even with a limit of zero.
      handover.cv.wait_until(lock, deadline, [&] { return handover.event.has_value(); });
      if (handover.event) {
        got = std::move(handover.event);
        // Moving from an optional leaves it holding a value, so it is cleared to show the reader
        // that the event was taken.
        handover.event.reset();
      }
    }
    end();
    if (!got)
      return std::unexpected(Error("Timed out while waiting for udev event", ErrorKind::kTimeout));
    return std::move(*got);
  }

 private:
  struct Handover {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Event> event;  // guarded by mu: offered, not yet taken
    bool ended = false;          // guarded by mu: the wait is over
  };

  // Runs on the reader thread and offers at most one event. The predicate is called here, not on
  // the caller's thread, and without the lock held.
  static void Read(EventSource& source, int stopFd, const EventPredicate& predicate,
                   Handover& handover) {
    for (;;) {
      pollfd fds[2] = {{source.fd(), POLLIN, 0}, {stopFd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Stop is tested before the source, so a steady flow of messages cannot delay the end of the
      // wait.
      if (fds[1].revents != 0) return;
      auto msg = source.Receive();
      if (!msg) {
        Logger().Debugf("Cannot receive udev event: %v", msg.error());
        return;
      }
      if (!*msg) continue;
      auto event = ParseKernelMessage(**msg);
      if (!event) continue;
      // The level is tested first so that the text is not built for each event when debug logging
      // is off.
      if (log::LogLevel.load(std::memory_order_relaxed) >= log::kDebug) {
        Logger().Debugf("Received event: %s", event->GoString());
      }
      // An empty predicate accepts nothing, so such a wait runs until its limit.
      if (!predicate || !predicate(*event)) continue;
      // Hold the accepted event until the waiter takes it or the wait ends;
      // later messages stay queued in the socket meanwhile.
      std::unique_lock lock(handover.mu);
      // The wait may have ended while the predicate was running. Nobody would take the event then.
      if (handover.ended) return;
      handover.event = std::move(event);
      handover.cv.notify_all();
      handover.cv.wait(lock, [&] { return handover.ended || !handover.event; });
      return;
    }
  }

  std::unique_ptr<EventSource> source_;
};

}  // namespace

std::string Event::GoString() const {
  std::string out = "udev.Event{";
  AppendQuoted(out, "Action", Action);
  out += ", ";
  AppendQuoted(out, "SubSystem", SubSystem);
  out += ", ";
  AppendQuoted(out, "DevType", DevType);
  out += ", ";
  AppendQuoted(out, "DevPath", DevPath);
  out += ", ";
  AppendQuoted(out, "DevName", DevName);
  out += ", Env:map[string]string{";
  bool first = true;
  for (const auto& [k, v] : Env) {
    if (!first) out += ", ";
    first = false;
    out += Quote(k) + ":" + Quote(v);
  }
  out += "}}";
  return out;
}

// Splits the message at its NUL bytes into a header and key=value pairs, then checks the header
// against the pairs.
std::optional<Event> ParseKernelMessage(const RawMessage& msg) {
  if (msg.sender_pid != 0) return std::nullopt;
  std::string_view data = msg.data;
  const size_t first_end = data.find('\0');
  const std::string_view header = data.substr(0, first_end);
  if (first_end == std::string_view::npos) return std::nullopt;
  Event ev;
  size_t pos = first_end + 1;
  while (pos < data.size()) {
    size_t end = data.find('\0', pos);
    // The last pair may lack its NUL, in which case it runs to the end of the data.
    if (end == std::string_view::npos) end = data.size();
    const std::string_view kv = data.substr(pos, end - pos);
    pos = end + 1;
    const size_t eq = kv.find('=');
    // Pieces without "=" or with an empty key are dropped. A repeated key keeps its last value.
    if (eq == std::string_view::npos || eq == 0) continue;
    ev.Env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  auto get = [&ev](const char* key) {
    auto it = ev.Env.find(key);
    return it == ev.Env.end() ? std::string() : it->second;
  };
  ev.Action = get("ACTION");
  ev.SubSystem = get("SUBSYSTEM");
  ev.DevType = get("DEVTYPE");
  ev.DevPath = get("DEVPATH");
  ev.DevName = get("DEVNAME");
  // For ACTION=add and DEVPATH=/devices/x/sdb the header must be "add@/devices/x/sdb".
  if (ev.Action.empty() || header != ev.Action + "@" + ev.DevPath) return std::nullopt;
  return ev;
}

Result<std::unique_ptr<EventSource>> OpenKernelEventSource() {
  UniqueFd fd(
      ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT));
  if (fd.get() < 0) return std::unexpected(Error::Errno(errno, "socket"));
  // A roomy queue, so that a burst of events during the action is kept.
  const int size = 8 * 1024 * 1024;
  // The forced form can exceed the system-wide limit but needs privilege. Without it, the plain
  // option gets as much as the limit allows.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = ~0u;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return std::unexpected(Error::Errno(errno, "bind"));
  }
  return std::make_unique<NetlinkSource>(std::move(fd));
}

Result<std::unique_ptr<Monitor>> NewMonitor() {
  auto source = OpenKernelEventSource();
  if (!source) return std::unexpected(Error::Wrap(source.error(), "cannot create udev monitor"));
  return NewMonitorWithSource(std::move(*source));
}

std::unique_ptr<Monitor> NewMonitorWithSource(std::unique_ptr<EventSource> source) {
  return std::make_unique<MonitorImpl>(std::move(source));
}

}  // namespace nuvra::udev
