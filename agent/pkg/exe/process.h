#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace nuvra::exe {

// A process prepared by the Context: what to start, and where its outputs
// go. A run function starts it, waits for its end and fills Stdout and
// Stderr.
struct Process {
  std::vector<std::string> Args{};  // Args[0] is the program, looked up on PATH without a "/"
  std::string Dir{};                // empty: our own working directory
  std::string Stdin{};              // empty: the null device
  // Stdin is typed on a pseudo-terminal of its own (raw, no echo) that is
  // the child's standard input, for programs that read a secret only from
  // a terminal. The terminal stays open until the child ends.
  bool StdinTerminal = false;
  bool CopyStreams = false;  // also copy the outputs live to our own
  std::optional<std::chrono::steady_clock::time_point> Deadline{};
  std::string Stdout{};
  std::string Stderr{};
};

// Starts the process, waits for its end and returns its failure, if any.
// Tests substitute their own to record commands instead of running them.
using RunFunc = std::function<Status(Process&)>;

// The real run function. The child gets the null device (or Stdin) as
// standard input, our environment, and a process group of its own. When
// Deadline passes, the whole group is sent SIGKILL. Once the child has
// ended, outputs that its left-over children keep open are read for a
// short grace period only, so a background daemon never holds us.
//
// Failures read as Go's os/exec prints them: "exit status 3",
// "signal: killed", `exec: "x": executable file not found in $PATH`,
// "fork/exec /p: permission denied", "chdir /d: no such file or directory",
// and "context deadline exceeded" when the deadline passed before the start.
[[nodiscard]] Status RunProcess(Process& p);

}  // namespace nuvra::exe
