#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace nuvra::udev {

// One device event as the kernel announced it.
struct Event {
  std::string Action;
  std::string SubSystem;
  std::string DevType;
  std::string DevPath;
  std::string DevName;
  std::map<std::string, std::string> Env;  // every key/value pair of the message
  // The record with its type and field names, values quoted.
  std::string GoString() const;
};

using ActionFunc = std::function<Status()>;
using EventPredicate = std::function<bool(const Event&)>;

// One raw message from the kernel's device-event channel.
struct RawMessage {
  std::string data;
  uint32_t sender_pid = 0;  // 0 for messages from the kernel
};

// The channel that event messages arrive on. fd() becomes readable when
// Receive has something; Receive never blocks (nothing: no message now).
class EventSource {
 public:
  virtual ~EventSource() = default;
  virtual int fd() const = 0;
  [[nodiscard]] virtual Result<std::optional<RawMessage>> Receive() = 0;
};

// The kernel's netlink device-event socket, bound to all event groups.
[[nodiscard]] Result<std::unique_ptr<EventSource>> OpenKernelEventSource();

// A kernel message turned into an event; nothing for messages not sent by
// the kernel or whose header is not "<ACTION>@<DEVPATH>".
std::optional<Event> ParseKernelMessage(const RawMessage& msg);

class Monitor {
 public:
  virtual ~Monitor() = default;
  // Subscribes, runs action (may be empty), then waits up to limit, counted
  // from the end of the action, for the first event that predicate accepts.
  // The subscription ends before it returns; a monitor serves one wait.
  [[nodiscard]] virtual Result<Event> WaitForEvent(const ActionFunc& action,
                                                   const EventPredicate& predicate,
                                                   Duration limit) = 0;
};

[[nodiscard]] Result<std::unique_ptr<Monitor>> NewMonitor();
// A monitor over another source (tests).
std::unique_ptr<Monitor> NewMonitorWithSource(std::unique_ptr<EventSource> source);

}  // namespace nuvra::udev
