/*
 * Tests how a Context prepares, limits, runs and logs commands. Some tests start real programs
 * such as bash and printf and look at the outputs, the error text and the captured log; others
 * install a Recorder as the run function, which starts nothing and shows the Process that
 * execute() built. Time limits are checked against the steady clock with bounds rather than exact
 * values. One test changes PATH for the whole process and puts it back afterwards.
 */
#include "agent/pkg/exe/context.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/pkg/log/log.h"
#include "testing/log-capture/log_capture.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::exe {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::Not;

using testutil::TempDir;

// A run function that records the prepared processes and answers with
// fixed outputs instead of starting anything.
struct Recorder {
  // Copies, so they stay readable after the run. Func() captures this, so the Recorder has to
  // outlive each run of the Context it is given to.
  std::vector<Process> seen;
  std::string out = "  recorded out\n";
  RunFunc Func() {
    return [this](Process& p) -> Status {
      // Taken before Stdout is set, so the copy shows the process as it was handed over.
      seen.push_back(p);
      p.Stdout = out;
      return {};
    };
  }
};

TEST(Context, BashEchoIsTrimmedAndLogged) {
  testutil::LogCapture log(log::kDebug);
  Output out = Context().Execute(Bash{.Script = "echo hi"});
  EXPECT_EQ(out.Stdout, "hi");
  EXPECT_EQ(out.Stderr, "");
  EXPECT_FALSE(out.Err);
  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("<cmd> DEBUG: "));
  EXPECT_THAT(text, HasSubstr(R"(Running: "/bin/bash: echo hi")"));
  EXPECT_THAT(text, HasSubstr(R"(stdout: "hi")"));
  EXPECT_THAT(text, Not(HasSubstr("stderr:")));
  EXPECT_THAT(text, Not(HasSubstr("error:")));
}

TEST(Context, FailureReturnsBothOutputsAndLogsThreeLines) {
  testutil::LogCapture log(log::kDebug);
  // The quotes keep the spaces around out, so it is the trimming that removes them; the line feed
  // in the script is there to be escaped in the logged command.
  Output out = Context().Execute(Bash{.Script = "echo  ' out '; echo 'bad thing' >&2\nexit 7"});
  EXPECT_EQ(out.Stdout, "out");
  EXPECT_EQ(out.Stderr, "bad thing");
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->text(), "exit status 7");
  const std::string text = log.Text();
  EXPECT_THAT(text,
              HasSubstr(R"(Running: "/bin/bash: echo  ' out '; echo 'bad thing' >&2\nexit 7")"));
  EXPECT_THAT(text, HasSubstr(R"(stdout: "out")"));
  EXPECT_THAT(text, HasSubstr(R"(stderr: "bad thing")"));
  EXPECT_THAT(text, HasSubstr("error: exit status 7"));
}

TEST(Context, TrimmingFollowsTheCommand) {
  Context ctx;
  Output untrimmed = ctx.Execute(Cmd{.Args = {"printf", " a\\n"}, .NoTrimOut = true});
  EXPECT_EQ(untrimmed.Stdout, " a\n");
  // Unicode white space (a no-break space) is trimmed as well.
  Output trimmed = ctx.Execute(Cmd{.Args = {"printf", "\\n\\302\\240a b\\t\\n"}});
  // \302\240 are the UTF-8 bytes of U+00A0. The space between a and b stays, as trimming works on
  // the ends.
  EXPECT_EQ(trimmed.Stdout, "a b");
}

TEST(Context, EnvOfTheCommandIsNotUsed) {
  // The child inherits our environment, so a value set there would be printed instead of unset.
  ASSERT_EQ(std::getenv("NUVRA_EXE_TEST_VAR"), nullptr);
  Output out = Context().Execute(
      Bash{.Script = "echo ${NUVRA_EXE_TEST_VAR-unset}", .Env = {"NUVRA_EXE_TEST_VAR=set"}});
  EXPECT_EQ(out.Stdout, "unset");
}

TEST(Context, TimeLimitKillsAndReportsTimeout) {
  const auto start = Clock::now();
  Output out = Context().ExecuteWithTimeout(Bash{.Script = "echo before; sleep 30"},
                                            Duration{1 * Duration::kSecond});
  // 20 s lies well between the 1 s limit and the 30 s sleep: it proves the kill without depending
  // on exact timing.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->text(), "command timed out: err 'signal: killed'");
  EXPECT_TRUE(out.Err->Is(ErrorKind::kTimeout));
  EXPECT_EQ(out.Stdout, "before");
}

TEST(Context, LimitOfZeroRunsNothing) {
  for (Duration d : {Duration{0}, Duration{-5}}) {
    Recorder rec;
    Context ctx;
    ctx.WithRunFunc(rec.Func());
    Output out = ctx.ExecuteWithTimeout(Bash{.Script = "true"}, d);
    // execute() refuses to start before it looks at the run function, so not even the Recorder is
    // called.
    EXPECT_TRUE(rec.seen.empty());
    ASSERT_TRUE(out.Err);
    EXPECT_EQ(out.Err->text(), "command timed out: err 'context deadline exceeded'");
  }
  // With the real run function too.
  TempDir tmp;
  Output out =
      Context().ExecuteWithTimeout(Cmd{.Args = {"touch", tmp.path() + "/ran"}}, Duration{0});
  EXPECT_TRUE(out.Err);
  // touch would have left the file behind, so its absence shows that nothing ran.
  EXPECT_FALSE(fs::exists(tmp.path() + "/ran"));
}

TEST(Context, ExecChoosesTheLimit) {
  struct Case {
    const char* name;
    Duration given;
    std::optional<std::chrono::seconds> want;  // nullopt: no deadline
  };
  const std::vector<Case> cases = {
      {"zero is the default", Duration{0}, std::chrono::seconds(600)},
      {"largest is none", kMaxDuration, std::nullopt},
      {"own limit", Duration{60 * Duration::kSecond}, std::chrono::seconds(60)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    Context ctx = NewContext();
    ctx.WithRunFunc(rec.Func());
    const auto before = Clock::now();
    Output out = ctx.Exec(Cmd{.Args = {"x"}}, c.given);
    EXPECT_FALSE(out.Err);
    EXPECT_EQ(out.Stdout, "recorded out");
    ASSERT_EQ(rec.seen.size(), 1u);
    ASSERT_EQ(rec.seen[0].Deadline.has_value(), c.want.has_value());
    if (c.want) {
      // The deadline is a clock reading plus the limit, and that reading falls between before and
      // the later Clock::now(), which gives a lower and an upper bound.
      EXPECT_GE(*rec.seen[0].Deadline, before + *c.want);
      EXPECT_LE(*rec.seen[0].Deadline, Clock::now() + *c.want);
    }
  }
  Context ctx;
  ctx.SetExecuteTimeout(Duration{5 * Duration::kSecond});
  EXPECT_EQ(ctx.executeTimeout(), Duration{5 * Duration::kSecond});
  Recorder rec;
  ctx.WithRunFunc(rec.Func());
  (void)ctx.Execute(Cmd{.Args = {"x"}});
  ASSERT_EQ(rec.seen.size(), 1u);
  // The upper bound is enough: the default limit of 600 s would land far beyond it.
  EXPECT_LE(*rec.seen[0].Deadline, Clock::now() + std::chrono::seconds(5));
}

TEST(Context, RecordingRunFunctionSeesThePreparedProcess) {
  testutil::LogCapture log(log::kDebug);
  Recorder rec;
  Context ctx;
  ctx.WithRunFunc(rec.Func());
  (void)ctx.ExecuteWithoutTimeout(DockerLogin{.Registry = "r", .Username = "u", .Password = "pw1"});
  (void)ctx.ExecuteWithoutTimeout(CtrPull{.Image = "i", .Cred = "u:pw2", .CopyStreams = true});
  (void)ctx.ExecuteWithoutTimeout(Bash{.Script = "pwd", .Dir = "/somewhere"});
  ASSERT_EQ(rec.seen.size(), 3u);
  EXPECT_EQ(rec.seen[0].Args, (std::vector<std::string>{"docker", "login", "--username", "u",
                                                        "--password-stdin", "r"}));
  // The login's password has no line feed, while the one for ctr below ends in one to finish the
  // typed line.
  EXPECT_EQ(rec.seen[0].Stdin, "pw1");
  EXPECT_FALSE(rec.seen[0].Deadline);
  EXPECT_EQ(rec.seen[1].Args,
            (std::vector<std::string>{"ctr", "image", "pull", "--user", "u", "i"}));
  EXPECT_TRUE(rec.seen[1].CopyStreams);
  EXPECT_EQ(rec.seen[1].Stdin, "pw2\n");
  EXPECT_TRUE(rec.seen[1].StdinTerminal);
  EXPECT_FALSE(rec.seen[0].StdinTerminal);
  EXPECT_EQ(rec.seen[2].Dir, "/somewhere");
  const std::string text = log.Text();
  EXPECT_THAT(text, Not(HasSubstr("pw1")));
  EXPECT_THAT(text, Not(HasSubstr("pw2")));
  EXPECT_THAT(text, HasSubstr(R"(Running: "ctr image pull --user u i")"));
}

TEST(Context, CredentialsReachTheRealProgram) {
  TempDir tmp;
  // docker reads its standard input to the end; ctr reads one line, and
  // only from a terminal (its prompt gives up on anything else).
  for (const auto& [name, body] :
       {std::pair<std::string, std::string>{"docker", "echo \"$@\"\ncat\n"},
        {"ctr", "[ -t 0 ] || exit 9\nIFS= read -r pw\necho \"$@\"\nprintf '[%s]' \"$pw\"\n"}}) {
    const std::string prog = tmp.path() + "/" + name;
    // The temporary stream is closed at the end of the statement, so the script is complete before
    // anything runs it.
    std::ofstream(prog) << "#!/bin/sh\n" << body;
    fs::permissions(prog, fs::perms::owner_all);
  }
  // Copied into a string because setenv may invalidate what getenv returned. The scripts'
  // directory goes first, so they win over installed tools, while cat is still found behind it.
  const std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", (tmp.path() + ":" + oldPath).c_str(), 1);
  Context ctx;
  Output login = ctx.Execute(
      DockerLogin{.Config = tmp.path(), .Registry = "reg", .Username = "u", .Password = "p w"});
  Output pull =
      ctx.Execute(CtrPull{.Image = "img", .Namespace = "k8s.io", .Cred = "u:p w\\:\x03\x04x"});
  ::setenv("PATH", oldPath.c_str(), 1);
  EXPECT_FALSE(login.Err);
  EXPECT_EQ(login.Stdout,
            "--config " + tmp.path() + " login --username u --password-stdin reg\np w");
  // Status 9 here would mean that ctr's standard input was not a terminal.
  ASSERT_FALSE(pull.Err) << pull.Err->text();
  // Every byte arrives as typed: the terminal is raw, so neither a control
  // character nor a backslash is taken as an instruction.
  EXPECT_EQ(pull.Stdout, "--namespace k8s.io image pull --user u img\n[p w\\:\x03\x04x]");
}

TEST(Context, MissingProgram) {
  Output out = Context().Execute(Cmd{.Args = {"nuvra-no-such-tool", "-x"}});
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->text(), R"(exec: "nuvra-no-such-tool": executable file not found in $PATH)");
}

TEST(Context, ExitStatusOfTheProgram) {
  struct Case {
    std::string name;
    Output out;
    std::optional<int> status;
  };
  const Context ctx;
  // The last two rows build their Output by hand, for error texts that fail in the parsing:
  // trailing text after the 3, and a number above 255. The script that is out of time would exit
  // with 3 but does not start, and its error begins with another prefix.
  const std::vector<Case> cases = {
      {"success", ctx.Execute(Bash{.Script = "true"}), 0},
      {"its own status", ctx.Execute(Bash{.Script = "exit 3"}), 3},
      {"the highest status", ctx.Execute(Bash{.Script = "exit 255"}), 255},
      {"ended by a signal", ctx.Execute(Bash{.Script = "kill -TERM $$"}), std::nullopt},
      {"not started", ctx.Execute(Cmd{.Args = {"nuvra-no-such-tool"}}), std::nullopt},
      {"out of time", ctx.ExecuteWithTimeout(Bash{.Script = "exit 3"}, Duration{0}), std::nullopt},
      {"a look-alike text", Output{.Stdout = "", .Stderr = "", .Err = Error("exit status 3x")},
       std::nullopt},
      {"beyond a process's statuses",
       Output{.Stdout = "", .Stderr = "", .Err = Error("exit status 256")}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ExitStatus(c.out), c.status) << c.name;
}

TEST(Context, ManyThreadsShareOneContext) {
  const Context ctx;
  // Sized up front, so each thread writes an element of its own and no lock is needed; the joins
  // come before the results are read.
  std::vector<std::string> outs(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < outs.size(); ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back(
        [&, i] { outs[i] = ctx.Execute(Bash{.Script = "echo " + std::to_string(i)}).Stdout; });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < outs.size(); ++i) EXPECT_EQ(outs[i], std::to_string(i));
}

TEST(ContextDeathTest, MustFormsEndTheProcess) {
  // The threadsafe style starts the test binary anew for the child instead of only forking, so the
  // lines above a death check run again in it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Context ctx;
  EXPECT_EQ(ctx.MustExecute(Bash{.Script = "echo ok"}), "ok");
  EXPECT_EQ(ctx.MustExecuteWithoutTimeout(Bash{.Script = "echo ok"}), "ok");
  // The pattern is searched for in what the child writes to standard error.
  EXPECT_EXIT((void)ctx.MustExecute(Bash{.Script = "exit 4"}), ::testing::ExitedWithCode(2),
              "exit status 4");
  EXPECT_EXIT((void)ctx.MustExecuteWithoutTimeout(Cmd{.Args = {"nuvra-no-such-tool"}}),
              ::testing::ExitedWithCode(2), "executable file not found");
  EXPECT_EXIT((void)ctx.MustExecuteWithTimeout(Bash{.Script = "sleep 30"}, Duration{0}),
              ::testing::ExitedWithCode(2), "command timed out: err 'context deadline exceeded'");
}

}  // namespace
}  // namespace nuvra::exe
