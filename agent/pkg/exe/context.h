#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "agent/pkg/exe/cmd.h"
#include "agent/pkg/exe/process.h"
#include "base/error.h"
#include "base/format.h"

namespace nuvra::exe {

// The largest span of time: given to Exec, it means no time limit at all.
inline constexpr Duration kMaxDuration{std::numeric_limits<int64_t>::max()};

// What one command produced. Err is empty exactly when the program ran and
// exited with status 0; the outputs are whatever was captured either way.
struct [[nodiscard]] Output {
  std::string Stdout;
  std::string Stderr;
  std::optional<Error> Err;
};

// The status the program exited with: 0 when the run succeeded, N when it
// failed with "exit status N"; none when the program could not be started
// or did not end on its own (a signal, a time limit).
std::optional<int> ExitStatus(const Output& out);

// Context runs commands. It keeps no state between runs, so one instance
// may serve any number of threads at once; the setters are meant for
// set-up, before the Context is shared.
class Context {
 public:
  // The default run function and a time limit of 600 s.
  Context() = default;

  // Replaces the run function (an empty one restores the default).
  Context& WithRunFunc(RunFunc f);
  void SetExecuteTimeout(Duration d) { executeTimeout_ = d; }
  Duration executeTimeout() const { return executeTimeout_; }

  // ExecuteWithTimeout with the Context's own limit.
  Output Execute(ICmd cmd) const;
  // Runs under the limit d. When the limit has passed by the time the run
  // returns, the error is "command timed out: err '<the run's error>'"; a
  // limit of 0 or less runs nothing.
  Output ExecuteWithTimeout(ICmd cmd, Duration d) const;
  Output ExecuteWithoutTimeout(ICmd cmd) const;
  // d = 0: the Context's own limit; d = kMaxDuration: no limit.
  Output Exec(ICmd cmd, Duration d) const;

  // As above, returning the standard output; a failure ends the process
  // with status 2 and the error text on standard error.
  std::string MustExecute(ICmd cmd) const;
  std::string MustExecuteWithTimeout(ICmd cmd, Duration d) const;
  std::string MustExecuteWithoutTimeout(ICmd cmd) const;

 private:
  Output execute(const ICmd& cmd,
                 std::optional<std::chrono::steady_clock::time_point> deadline) const;

  RunFunc runFunc_;
  Duration executeTimeout_{600 * Duration::kSecond};
};

inline Context NewContext() { return Context(); }

}  // namespace nuvra::exe
