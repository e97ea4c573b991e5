#pragma once

#include <chrono>
#include <string>

namespace nuvra::communication {

// A point in time on the wall clock, UTC, to the nanosecond; it carries no
// monotonic reading.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// One health fact of a node component. Documents omit the text fields when
// they are empty; the two times are always set.
struct NuvraCondition {
  std::string Type;
  std::string Status;  // "True", "False" or "Unknown"
  Time LastHeartbeatTime{};
  Time LastTransitionTime{};
  std::string Reason;
  std::string Message;

  friend bool operator==(const NuvraCondition&, const NuvraCondition&) = default;
};

}  // namespace nuvra::communication
