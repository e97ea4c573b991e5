/*
 * Exercises RunProcess with real programs such as bash, cat and touch, so the spawning, pipe
 * handling and killing are all real. Each test fills a Process, runs it and then reads Stdout and
 * Stderr from that same object; RunErr reduces the status to text for comparison. PATH and
 * descriptors 1 and 2 belong to the whole test process, so tests that change them restore them
 * before making any expectation. Tests involving background processes use Ended to confirm that a
 * pid really is gone.
 */
#include "agent/pkg/exe/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/testutil/temp_dir.h"

namespace nuvra::exe {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using testutil::TempDir;

// Success becomes nullopt, so one EXPECT_EQ can check both outcomes; only the text is compared,
// not the error's kind.
std::optional<std::string> RunErr(Process& p) {
  Status st = RunProcess(p);
  if (st) return std::nullopt;
  return st.error().text();
}

// True once pid has ended (gone, or a zombie waiting for its reaper).
bool Ended(pid_t pid) {
  // Polls because SIGKILL takes effect asynchronously and an orphan is reaped by some other
  // process; 200 rounds of 25 ms give up after about 5 s.
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The command name sits in parentheses and may itself contain ")" or spaces, so the search
    // runs from the right: in "42 (sleep) Z 1" the state letter is two past the last ")".
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

TEST(RunProcess, OutcomesAgainstRealPrograms) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string wantOut;
    std::string wantErr;
    std::optional<std::string> wantError;
  };
  // The two missing programs fail at different points: the bare name in the PATH search, the one
  // with a slash only when spawned.
  const std::vector<Case> cases = {
      {"both outputs, untrimmed", {"bash", "-c", "echo out; echo err >&2"}, "out\n", "err\n", {}},
      {"status 0 with standard error is no failure", {"sh", "-c", "echo x >&2"}, "", "x\n", {}},
      {"exit status", {"bash", "-c", "echo partial; exit 3"}, "partial\n", "", "exit status 3"},
      {"killed by a signal", {"bash", "-c", "kill -TERM $$"}, "", "", "signal: terminated"},
      {"SIGKILL", {"bash", "-c", "kill -KILL $$"}, "", "", "signal: killed"},
      {"missing program",
       {"no-such-program-xyz"},
       "",
       "",
       R"(exec: "no-such-program-xyz": executable file not found in $PATH)"},
      {"missing path",
       {"/no/such/prog"},
       "",
       "",
       "fork/exec /no/such/prog: no such file or directory"},
      {"standard input is the null device", {"cat"}, "", "", {}},
      {"arguments are passed without a shell",
       {"printf", "%s|", "a b", "$HOME", "*"},
       "a b|$HOME|*|",
       "",
       {}},
      {"empty vector", {}, "", "", "exec: no command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process p{.Args = c.args};
    EXPECT_EQ(RunErr(p), c.wantError);
    EXPECT_EQ(p.Stdout, c.wantOut);
    EXPECT_EQ(p.Stderr, c.wantErr);
  }
}

TEST(RunProcess, WorkingDirectory) {
  TempDir tmp;
  Process p{.Args = {"pwd"}, .Dir = tmp.path()};
  ASSERT_EQ(RunErr(p), std::nullopt);
  EXPECT_EQ(p.Stdout, tmp.path() + "\n");

  // The spawn reports only an error number, so RunProcess checks Dir afterwards to blame the
  // directory rather than pwd.
  Process missing{.Args = {"pwd"}, .Dir = tmp.path() + "/absent"};
  EXPECT_EQ(RunErr(missing), "chdir " + tmp.path() + "/absent: no such file or directory");
}

TEST(RunProcess, StandardInputData) {
  // cat ends only at end of input, so this also shows that the sending end is closed once
  // everything is written.
  Process p{.Args = {"cat"}, .Stdin = "line 1\nline 2"};
  ASSERT_EQ(RunErr(p), std::nullopt);
  EXPECT_EQ(p.Stdout, "line 1\nline 2");

  // A child that never reads its input must not break the run.
  Process ignores{.Args = {"true"}, .Stdin = std::string(1 << 20, 'x')};
  EXPECT_EQ(RunErr(ignores), std::nullopt);
}

TEST(RunProcess, LargeOutputsOnBothStreams) {
  // Each size far exceeds a default 64 KiB pipe, so the child would block forever unless both
  // pipes were drained while it runs.
  Process p{.Args = {"bash", "-c", "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2"}};
  ASSERT_EQ(RunErr(p), std::nullopt);
  EXPECT_EQ(p.Stdout.size(), 3000000u);
  EXPECT_EQ(p.Stderr.size(), 2000000u);
}

TEST(RunProcess, SearchPathLookup) {
  TempDir tmp;
  const std::string prog = tmp.path() + "/nuvra-stub";
  // The temporary stream closes the file at the end of this statement; executing a file still open
  // for writing fails with ETXTBSY.
  std::ofstream(prog) << "#!/bin/sh\necho stub \"$0\"\n";
  fs::permissions(prog, fs::perms::owner_all);
  const std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", ("/nonexistent:" + tmp.path() + ":" + oldPath).c_str(), 1);
  Process p{.Args = {"nuvra-stub"}};
  // Keeps the result so that PATH is restored before anything is checked.
  std::optional<std::string> err = RunErr(p);
  ::setenv("PATH", oldPath.c_str(), 1);
  EXPECT_EQ(err, std::nullopt);
  EXPECT_EQ(p.Stdout, "stub " + prog + "\n");
}

TEST(RunProcess, DeadlineKillsTheWholeGroup) {
  // Bash without job control leaves the background sleep in its own group, so the kill of the
  // group reaches both sleeps. The pid is echoed first, to be captured before the deadline.
  Process p{.Args = {"bash", "-c", "sleep 30 & echo $!; sleep 30"},
            .Deadline = Clock::now() + std::chrono::milliseconds(500)};
  const auto start = Clock::now();
  EXPECT_EQ(RunErr(p), "signal: killed");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));  // not the 30 s of the script
  const pid_t background = std::stoi(p.Stdout);
  EXPECT_TRUE(Ended(background)) << "background sleep " << background << " survived";
}

TEST(RunProcess, BackgroundChildDoesNotHoldTheRun) {
  // The sleep inherits both output pipes, so they reach no end of stream; the run must finish on
  // bash's exit plus the short grace period.
  Process p{.Args = {"bash", "-c", "sleep 100 & echo started $!"}};
  const auto start = Clock::now();
  EXPECT_EQ(RunErr(p), std::nullopt);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(50));  // not the 100 s of the sleep
  std::istringstream out(p.Stdout);
  std::string word;
  pid_t background = 0;
  out >> word >> background;
  EXPECT_EQ(word, "started");
  // Must stop here on a failed parse: kill with pid 0 would signal the test's own process group.
  ASSERT_GT(background, 0);
  // The script meant the sleep to outlive it; the test stops it.
  ::kill(background, SIGKILL);
  EXPECT_TRUE(Ended(background));
}

TEST(RunProcess, CopyStreamsAlsoWritesToOurOwnOutputs) {
  TempDir tmp;
  const std::string outPath = tmp.path() + "/out", errPath = tmp.path() + "/err";
  // Text still buffered in stdio would otherwise be flushed into the files once the descriptors
  // are redirected.
  fflush(stdout);
  fflush(stderr);
  const int savedOut = ::dup(STDOUT_FILENO), savedErr = ::dup(STDERR_FILENO);
  const int outFd = ::open(outPath.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  const int errFd = ::open(errPath.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ::dup2(outFd, STDOUT_FILENO);
  ::dup2(errFd, STDERR_FILENO);
  Process p{.Args = {"bash", "-c", "echo to-out; echo to-err >&2"}, .CopyStreams = true};
  // No expectation until the descriptors are restored, or its failure message would land in the
  // files.
  Status st = RunProcess(p);
  ::dup2(savedOut, STDOUT_FILENO);
  ::dup2(savedErr, STDERR_FILENO);
  for (int fd : {savedOut, savedErr, outFd, errFd}) ::close(fd);
  EXPECT_TRUE(st);
  EXPECT_EQ(p.Stdout, "to-out\n");
  EXPECT_EQ(p.Stderr, "to-err\n");
  std::stringstream out, err;
  out << std::ifstream(outPath).rdbuf();
  err << std::ifstream(errPath).rdbuf();
  EXPECT_EQ(out.str(), "to-out\n");
  EXPECT_EQ(err.str(), "to-err\n");
}

// A C string ends at its first NUL byte, so an argument holding one would
// reach the program cut short (a path shortened to its parent, say).
TEST(RunProcess, NulByteInAnArgumentRunsNothing) {
  TempDir tmp;
  const std::string parent = tmp.path() + "/a";
  // The NUL is added as a counted string, since a plain literal would end at it.
  Process p{.Args = {"touch", parent + std::string(1, '\0') + "b"}};
  auto err = RunErr(p);
  ASSERT_TRUE(err);
  // The program is resolved before the NUL check, so the message holds its full path; the
  // directory varies by machine, hence only both ends are compared.
  EXPECT_TRUE(err->starts_with("fork/exec /")) << *err;
  EXPECT_TRUE(err->ends_with("/touch: invalid argument")) << *err;
  EXPECT_FALSE(fs::exists(parent));

  Process dir{.Args = {"true"}, .Dir = tmp.path() + std::string(1, '\0') + "x"};
  err = RunErr(dir);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->ends_with("/true: invalid argument")) << *err;
}

// Libraries in this process (the HTTP client's kept connections, the HTTP
// server's accepted sockets) open descriptors without close-on-exec; a
// program we start must get none of them.
TEST(RunProcess, ChildGetsOnlyItsStandardStreams) {
  const int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // A number below 3 would be replaced by the child's own streams and prove nothing.
  ASSERT_GE(leaky, 3);
  // The trailing command keeps bash from replacing itself with ls, whose own
  // directory handle would show up.
  Process p{.Args = {"bash", "-c", "ls /proc/$$/fd; true"}};
  Status st = RunProcess(p);
  ::close(leaky);
  ASSERT_TRUE(st) << st.error().text();
  std::istringstream fds(p.Stdout);
  std::vector<std::string> open;
  for (std::string fd; fds >> fd;) open.push_back(fd);
  EXPECT_EQ(open, (std::vector<std::string>{"0", "1", "2"})) << p.Stdout;
}

TEST(RunProcess, DeadlineAlreadyPassed) {
  TempDir tmp;
  const std::string marker = tmp.path() + "/ran";
  // A deadline equal to the current time already counts as passed, so touch is never started and
  // the marker stays absent.
  Process p{.Args = {"touch", marker}, .Deadline = Clock::now()};
  EXPECT_EQ(RunErr(p), "context deadline exceeded");
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace nuvra::exe
