/*
 * Tests the built executable from the outside: run() starts it as a child process, and the tests
 * compare its exit status and both output streams with fixed texts or golden files. Symbolic links
 * give the same binary other names, which is how the choice of command tree is exercised. Only
 * commandName is called directly. The binary and the golden files are found through two
 * environment variables, so these must be set unless the working directory already fits.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/main/entry.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::main {
namespace {

using testutil::ReadFile;

namespace fs = std::filesystem;

// Without NUVRA_BINARY_DIR the executable is looked for in the working directory.
fs::path binary() {
  const char* dir = std::getenv("NUVRA_BINARY_DIR");
  return fs::path(dir != nullptr ? dir : ".") / "nuvra";
}

// Without NUVRA_SOURCE_DIR the working directory must be the source root.
fs::path golden(const std::string& name) {
  const char* dir = std::getenv("NUVRA_SOURCE_DIR");
  return fs::path(dir != nullptr ? dir : ".") / "agent/main/testdata" / name;
}

struct Outcome {
  int status = -1;  // exit status, or -1 when ended by a signal
  std::string out, err;
};

using testutil::TempDir;

// Runs the executable at path with argv[0] set to path, standard input
// from /dev/null and both outputs captured in files.
Outcome run(const fs::path& path, const std::vector<std::string>& args) {
  // A missing file is reported but does not stop the test here, because ASSERT macros need a void
  // function; the child's execv then fails and it exits with 127.
  EXPECT_TRUE(fs::exists(path)) << path;
  TempDir tmp;
  const fs::path out = fs::path(tmp.path()) / "out", err = fs::path(tmp.path()) / "err";
  std::vector<std::string> argv_s = {path.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of argv_s, so argv_s must not change or go away before
  // the fork. The list ends with a null pointer, as execv requires.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  // Waiting for the child first means that both output files are complete when they are read
  // below.
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  Outcome r;
  // WEXITSTATUS has a meaning only after a normal exit, so death by signal is mapped to -1, which
  // no exit status can equal.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

Outcome nuvra(const std::vector<std::string>& args) { return run(binary(), args); }

TEST(CommandNameTest, BaseNameWithoutExe) {
  // The edges are a doubled suffix, of which only one goes, ".exe" with exactly four characters,
  // which becomes empty, and "dir/", where nothing follows the last slash.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"nuvra", "nuvra"},
      {"/usr/bin/seeder", "seeder"},
      {"./seeder.exe", "seeder"},
      {"seeder.exe.exe", "seeder.exe"},
      {".exe", ""},
      {"exe", "exe"},
      {"/opt/x/Seeder", "Seeder"},
      {"dir/", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(commandName(in), want) << in;
}

TEST(EntryTest, VersionPrintsNineLines) {
  Outcome r = nuvra({"version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
#ifndef NUVRA_BUILD_STAMPED
  // The compiler version comes from the macros of this test's own build, so the test and the
  // executable must be built with the same GCC.
  EXPECT_EQ(r.out,
            "version: 0.0.0\n"
            "buildNumber: manual\n"
            "buildDate: 1970-01-01T00:00:00Z\n"
            "gitCommit: \n"
            "gitBranch: \n"
            "gitTreeState: \n"
            "goVersion: " +
                std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
                std::to_string(__GNUC_PATCHLEVEL__) +
                "\n"
                "compiler: gcc\n"
                "platform: linux/amd64\n");
#else
  // Stamped values differ from build to build, so only the start of the output can be fixed.
  EXPECT_TRUE(r.out.starts_with("version: ")) << r.out;
#endif
}

TEST(EntryTest, HelpTexts) {
  TempDir tmp;
  // The child gets the link's path as argv[0], so it sees the name "seeder" although the same
  // binary runs.
  fs::create_symlink(binary(), fs::path(tmp.path()) / "seeder");
  struct Case {
    fs::path exe;
    std::vector<std::string> args;
    std::string golden;
  };
  // Cases that share a golden file prove that the flag and the help command print identical text.
  const std::vector<Case> cases = {
      {binary(), {"--help"}, "help-nuvra.txt"},
      {binary(), {"help"}, "help-nuvra.txt"},
      {binary(), {"setup", "-h"}, "help-nuvra-setup.txt"},
      {binary(), {"help", "setup"}, "help-nuvra-setup.txt"},
      {binary(), {"seeder", "--help"}, "help-nuvra-seeder.txt"},
      {fs::path(tmp.path()) / "seeder", {"--help"}, "help-seeder.txt"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.exe, c.args);
    EXPECT_EQ(r.status, 0) << c.golden;
    EXPECT_EQ(r.err, "") << c.golden;
    EXPECT_EQ(r.out, ReadFile(golden(c.golden))) << c.golden;
  }
}

TEST(EntryTest, NameSelectsTree) {
  TempDir tmp;
  struct Case {
    std::string name;
    bool seeder;
  };
  // The name is compared exactly after the suffix is cut: "seeder.exe" selects the seeder tree,
  // while "Seeder" and "seeder2" fall back to the agent's.
  const std::vector<Case> cases = {
      {"seeder", true},   {"seeder.exe", true}, {"Seeder", false},
      {"seeder2", false}, {"nuvra", false},
  };
  for (const auto& c : cases) {
    fs::path link = fs::path(tmp.path()) / c.name;
    fs::create_symlink(binary(), link);
    Outcome help = run(link, {"-h"});
    EXPECT_EQ(help.status, 0) << c.name;
    if (c.seeder) {
      // This flag tells the trees apart: the seeder's tree rejects it as unknown, while the
      // agent's accepts it ahead of "version".
      Outcome bad = run(link, {"--enable-server=false"});
      EXPECT_TRUE(help.out.find("\n  seeder [command]\n") != std::string::npos) << c.name;
      EXPECT_TRUE(help.out.find("--enable-server") == std::string::npos) << c.name;
      EXPECT_EQ(bad.status, 255) << c.name;
      EXPECT_TRUE(bad.err.starts_with("Error: unknown flag: --enable-server\n")) << bad.err;
      EXPECT_EQ(bad.out, "unknown flag: --enable-server\n");
      Outcome setup = run(link, {"setup", "-h"});
      EXPECT_EQ(setup.status, 0) << c.name;
      EXPECT_NE(setup.out.find("Usage:\n  seeder setup [flags]\n"), std::string::npos) << c.name;
    } else {
      EXPECT_TRUE(help.out.starts_with("nuvra is a Nuvra agent binary\n")) << c.name;
      Outcome bad = run(link, {"--enable-server=false", "version"});
      EXPECT_EQ(bad.status, 0) << c.name << bad.err;
      EXPECT_TRUE(bad.out.starts_with("version: ")) << c.name;
    }
  }
}

TEST(EntryTest, ParseErrorsEndWith255) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string tail;  // how the report on standard error ends
  };
  // Flag errors at the root end with the usage text, whereas unknown commands end with a one-line
  // hint to run --help.
  const std::string root_usage_end =
      "Use \"nuvra [command] --help\" for more information about a command.\n\n";
  // A message with a suggestion already ends in a newline. For "seeder setpu" standard output
  // therefore ends in two newlines, one from the message and one added when it is printed.
  const std::vector<Case> cases = {
      {{"foo"}, "unknown command \"foo\" for \"nuvra\"", "Run 'nuvra --help' for usage.\n"},
      {{"seeder", "setpu"},
       "unknown command \"setpu\" for \"nuvra seeder\"\n\nDid you mean this?\n\tsetup\n",
       "Run 'nuvra seeder --help' for usage.\n"},
      {{"etcd", "bakup"},
       "unknown command \"bakup\" for \"nuvra etcd\"\n\nDid you mean this?\n\tbackup\n",
       "Run 'nuvra etcd --help' for usage.\n"},
      {{"--foo"}, "unknown flag: --foo", root_usage_end},
      {{"-x"}, "unknown shorthand flag: 'x' in -x", root_usage_end},
      {{"--read-only-port", "abc"},
       "invalid argument \"abc\" for \"--read-only-port\" flag: strconv.ParseUint: parsing "
       "\"abc\": invalid syntax",
       root_usage_end},
      {{"--config"}, "flag needs an argument: --config", root_usage_end},
      {{"etcd", "backup", "--file"},
       "flag needs an argument: --file",
       "  -v, --verbose                 verbose output\n\n"},
  };
  for (const auto& c : cases) {
    Outcome r = nuvra(c.args);
    std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 255) << name;
    EXPECT_TRUE(r.err.starts_with("Error: " + c.message + "\n")) << name << "\n" << r.err;
    EXPECT_TRUE(r.err.ends_with(c.tail)) << name << "\n" << r.err;
    EXPECT_EQ(r.out, c.message + "\n") << name;
  }
}

TEST(EntryTest, EtcdGroupShowsHelp) {
  Outcome r = nuvra({"etcd"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("Issue command to etcd pod\n\nUsage:\n  nuvra etcd [command]\n"))
      << r.out;
}

// A signal must end the process at once with status 0, whatever it is doing.
// The process is held in the middle of its work deterministically: its help
// text is larger than the pipe it writes to, and nobody reads the pipe.
TEST(EntryTest, SignalEndsProcessWithStatusZero) {
  ASSERT_TRUE(fs::exists(binary())) << binary();
  // The golden file stands in for the real output size, which holds as long as HelpTexts passes.
  const size_t help_size = ReadFile(golden("help-nuvra-setup.txt")).size();
  for (int sig : {SIGTERM, SIGINT}) {
    int fds[2];
    // Close-on-exec keeps the child from holding either pipe end after execl; its copy on
    // descriptor 1 stays open because dup2 does not carry the flag over.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    // The kernel may grant another size than requested, so the real one is read back. If the help
    // text fits, the child would never block and the test could prove nothing.
    const int capacity = ::fcntl(fds[1], F_GETPIPE_SZ);
    if (static_cast<size_t>(capacity) >= help_size) GTEST_SKIP() << "pipe too large";
    std::string path = binary().string();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 2);
      ::execl(path.c_str(), path.c_str(), "setup", "--help", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // Wait until the pipe is full: the process then blocks in its output,
    // long after the signal watcher was installed.
    int queued = 0;
    while (queued < capacity) {
      ASSERT_EQ(::ioctl(fds[0], FIONREAD, &queued), 0);
      int st = 0;
      // With WNOHANG a result of 0 means that the child is still running. This check also ends the
      // loop if the child dies before it fills the pipe.
      ASSERT_EQ(::waitpid(pid, &st, WNOHANG), 0) << "ended before the signal";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(::kill(pid, sig), 0);
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    // The signals' default action would end the child without a normal exit, so this tells the
    // watcher's _exit(0) from a plain kill.
    EXPECT_TRUE(WIFEXITED(wstatus)) << "signal " << sig << " killed the process";
    EXPECT_EQ(WEXITSTATUS(wstatus), 0) << sig;
    ::close(fds[0]);
  }
}

}  // namespace
}  // namespace nuvra::main
