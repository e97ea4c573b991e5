/*
 * Runs a command and reports its outcome as an Output. The public forms differ in the time limit
 * and in what they do with a failure; they all end in execute(), which copies the command's
 * answers into a Process, passes it to the run function, and trims and logs what comes back. A
 * limit travels as a deadline on the monotonic clock, checked before the start and again after the
 * return.
 */
#include "agent/pkg/exe/context.h"

#include <charconv>
#include <utility>

#include "agent/pkg/log/log.h"
#include "base/clock.h"
#include "base/must.h"
#include "base/unicode.h"

namespace nuvra::exe {

namespace {

using MonotonicTime = Clock::MonotonicTime;

const log::Logger& Logger() {
  static const log::Logger logger = log::New("cmd");
  return logger;
}

// now + d without overflowing for limits of centuries.
MonotonicTime DeadlineAfter(Duration d) {
  const MonotonicTime now = SystemClock().MonotonicNow();
  // room is the number of ticks left before the largest time point; a span that reaches it is
  // clamped there, because now + d could overflow.
  const int64_t room =
      MonotonicTime::max().time_since_epoch().count() -
      std::chrono::duration_cast<MonotonicTime::duration>(now.time_since_epoch()).count();
  if (d.ns >= room) return MonotonicTime::max();
  return now + std::chrono::duration_cast<MonotonicTime::duration>(d.chrono());
}

Error TimedOut(const std::optional<Error>& err) {
  return Error(Sprintf("command timed out: err '%+v'", err), ErrorKind::kTimeout);
}

}  // namespace

std::optional<int> ExitStatus(const Output& out) {
  if (!out.Err) return 0;
  constexpr std::string_view kPrefix = "exit status ";
  const std::string& text = out.Err->text();
  if (!text.starts_with(kPrefix)) return std::nullopt;
  int status = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data() + kPrefix.size(), end, status);
  // "exit status 3x" leaves text after the number and "exit status 256" is out of range, so both
  // give none. Zero is refused too, since a success carries no error.
  if (ec != std::errc() || at != end || status <= 0 || status > 255) return std::nullopt;
  return status;
}

Context& Context::WithRunFunc(RunFunc f) {
  runFunc_ = std::move(f);
  return *this;
}

Output Context::execute(const ICmd& cmd, std::optional<MonotonicTime> deadline) const {
  Process p;
  p.Args = cmd.args();
  p.Dir = cmd.dir();
  p.Stdin = cmd.stdinData();
  p.StdinTerminal = cmd.stdinTerminal();
  p.CopyStreams = cmd.copyStreams();
  p.Deadline = deadline;

  Logger().Debugf("Running: %q", cmd.message());

  Status st;
  if (p.Args.empty()) {
    st = std::unexpected(Error("exec: no command"));
  } else if (deadline && SystemClock().MonotonicNow() >= *deadline) {
    // Nothing may start once the limit has passed, whatever the run
    // function would do.
    st = std::unexpected(Error("context deadline exceeded", ErrorKind::kTimeout));
  } else {
    // The run function fills Stdout and Stderr in p itself, so whatever a failed run captured is
    // still there to return.
    st = runFunc_ ? runFunc_(p) : RunProcess(p);
  }

  Output out;
  if (cmd.noTrimOut()) {
    out.Stdout = std::move(p.Stdout);
    out.Stderr = std::move(p.Stderr);
  } else {
    out.Stdout = std::string(TrimSpace(p.Stdout));
    out.Stderr = std::string(TrimSpace(p.Stderr));
  }
  if (!st) out.Err = st.error();

  if (!out.Stdout.empty()) Logger().Debugf("stdout: %q", out.Stdout);
  if (!out.Stderr.empty()) Logger().Debugf("stderr: %q", out.Stderr);
  if (out.Err) Logger().Debugf("error: %v", *out.Err);
  return out;
}

Output Context::Execute(ICmd cmd) const { return ExecuteWithTimeout(cmd, executeTimeout_); }

Output Context::ExecuteWithTimeout(ICmd cmd, Duration d) const {
  // A limit of 0 or less becomes a deadline of now, which execute() finds already reached, so
  // nothing starts.
  const MonotonicTime deadline = d.ns <= 0 ? SystemClock().MonotonicNow() : DeadlineAfter(d);
  Output out = execute(cmd, deadline);
  // The clock decides, not the run's error: even a run that ended with status 0 is a timeout if it
  // returned late.
  if (SystemClock().MonotonicNow() >= deadline) out.Err = TimedOut(out.Err);
  return out;
}

Output Context::ExecuteWithoutTimeout(ICmd cmd) const { return execute(cmd, std::nullopt); }

Output Context::Exec(ICmd cmd, Duration d) const {
  // Zero picks the default here, while ExecuteWithTimeout takes it as a limit already passed; a
  // negative d still goes there and runs nothing.
  if (d.ns == 0) return ExecuteWithTimeout(cmd, executeTimeout_);
  if (d == kMaxDuration) return ExecuteWithoutTimeout(cmd);
  return ExecuteWithTimeout(cmd, d);
}

std::string Context::MustExecute(ICmd cmd) const {
  return MustExecuteWithTimeout(cmd, executeTimeout_);
}

std::string Context::MustExecuteWithTimeout(ICmd cmd, Duration d) const {
  Output out = ExecuteWithTimeout(cmd, d);
  if (out.Err) MustFail(*out.Err);
  return std::move(out.Stdout);
}

std::string Context::MustExecuteWithoutTimeout(ICmd cmd) const {
  Output out = ExecuteWithoutTimeout(cmd);
  if (out.Err) MustFail(*out.Err);
  return std::move(out.Stdout);
}

}  // namespace nuvra::exe
