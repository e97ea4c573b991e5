/*
 * Checks the systemd helpers against units served by a fake manager on a private bus, and the pure
 * text helpers against literal inputs. The fixture writes environment files, fills in two units,
 * starts the bus and points the shared connection at it. Tests then read properties through the
 * public functions and compare them with the fake's own records. That bus address is shared by the
 * whole process, so whatever sets it must put the default back before the next test runs.
 */
#include "agent/pkg/utils/systemd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "testing/fake-systemd/fake_systemd.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::utils {
namespace {

namespace fs = std::filesystem;

// The units "docker" and "nuvra-kubelet" on a private bus.
class FakeSystemd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    // The files overlap on purpose: B is 2 in the unit and 3 here, while C is 4 here and 5 in
    // two.env, so the merged result shows which source won.
    std::ofstream(dir_ / "one.env") << "B=3\nC=4\nLATE=\"two words\"\n";
    // MULTI holds a line break followed by text that looks like another assignment, and the echo
    // prints while the file is being sourced. Neither may produce a variable of its own.
    std::ofstream(dir_ / "two.env") << "C=5\nMULTI='x\ny=z'\necho noise\n";
    std::ofstream(dir_ / "skip.env") << "SKIPPED=1\n";

    manager_ = std::make_unique<testutil::FakeSystemd>(dir_.string());
    testutil::FakeUnit& docker = manager_->Unit("docker");
    docker.path = "/usr/bin/dockerd";
    // The reference to DOCKER_OPTS must come back as written, since reading ExecStart does not
    // expand variables.
    docker.args = {"/usr/bin/dockerd", "-H", "fd://", "$DOCKER_OPTS"};
    // The last two entries are edge cases: a name with spaces around it, and an entry with no name
    // at all.
    docker.environment = {"A=1", "B=2", " SPACED =v ", "=novalue"};
    // missing.env is never created, so loading must cope with a listed file that does not exist.
    docker.files = {(dir_ / "one.env").string(), (dir_ / "skip.env").string(),
                    (dir_ / "two.env").string(), (dir_ / "missing.env").string()};
    testutil::FakeUnit& kubelet = manager_->Unit("nuvra-kubelet");
    kubelet.path = "/usr/bin/kubelet";
    kubelet.args = {"kubelet", "--config=/etc/k.yaml"};
    kubelet.ignore = true;
    StartBus();
    SetSystemBusAddress(manager_->Address());
  }

  void TearDown() override {
    StopBus();
    SetSystemBusAddress("");
  }

  void StartBus() {
    auto started = manager_->Start();
    ASSERT_TRUE(started) << started.error().text();
  }
  void StopBus() { manager_->Stop(); }

  // These return references to the manager's own records, so a test can change a property after
  // the bus has started and the next read sees it.
  testutil::FakeUnit& docker() { return manager_->Unit("docker"); }
  testutil::FakeUnit& kubelet() { return manager_->Unit("nuvra-kubelet"); }

  // Members are destroyed in reverse order, so the manager goes before the directory whose path it
  // was given.
  testutil::TempDir tmp_{"nuvra-dbus"};
  fs::path dir_;
  std::unique_ptr<testutil::FakeSystemd> manager_;
};

TEST_F(FakeSystemd, ExecStartOfBothUnits) {
  auto docker = GetSystemDServiceExecStart("docker");
  ASSERT_TRUE(docker) << docker.error().text();
  EXPECT_EQ(docker->Path, "/usr/bin/dockerd");
  EXPECT_EQ(docker->Args, this->docker().args);
  EXPECT_FALSE(docker->IgnoreFailure);

  // A name that needs escaping in the object path.
  auto kubelet = GetSystemDServiceExecStart("nuvra-kubelet");
  ASSERT_TRUE(kubelet) << kubelet.error().text();
  EXPECT_EQ(kubelet->Path, "/usr/bin/kubelet");
  EXPECT_EQ(kubelet->Args, this->kubelet().args);
  EXPECT_TRUE(kubelet->IgnoreFailure);
}

TEST_F(FakeSystemd, EmptyPropertiesAndUnknownUnits) {
  // With no path the read still succeeds and gives empty values. Only a unit that does not exist
  // is an error.
  kubelet().path.clear();
  auto exec = GetSystemDServiceExecStart("nuvra-kubelet");
  ASSERT_TRUE(exec);
  EXPECT_EQ(exec->Path, "");
  EXPECT_TRUE(exec->Args.empty());
  auto env = GetSystemDServiceEnvironment("nuvra-kubelet");
  ASSERT_TRUE(env);
  EXPECT_TRUE(env->empty());
  EXPECT_FALSE(GetSystemDServiceExecStart("absent"));
}

TEST_F(FakeSystemd, EnvironmentAndFiles) {
  auto env = GetSystemDServiceEnvironment("docker");
  ASSERT_TRUE(env);
  EXPECT_EQ(*env, docker().environment);
  auto files = GetSystemDServiceEnvironmentFile("docker");
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, docker().files);
}

// Follows each value through the merge: A stays 1 from the unit, B goes from 2 to 3 in one.env,
// and C goes from 4 in one.env to 5 in two.env. The skipped file leaves no trace.
TEST_F(FakeSystemd, LoadServiceEnvVars) {
  exe::Context ctx;
  auto loaded = LoadSystemDServiceEnvVars(ctx, "docker", {(dir_ / "skip.env").string()});
  ASSERT_FALSE(loaded.Err) << loaded.Err->text();
  const EnvMap& env = loaded.Env;
  EXPECT_EQ(env.at("A"), "1");
  EXPECT_EQ(env.at("B"), "3");
  EXPECT_EQ(env.at("C"), "5");
  // Only the name is trimmed, so the space after the value stays.
  EXPECT_EQ(env.at("SPACED"), "v ");
  EXPECT_EQ(env.at("LATE"), "two words");
  EXPECT_EQ(env.at("MULTI"), "x\ny=z");
  EXPECT_EQ(env.count("SKIPPED"), 0u);
  // Shells commonly set PWD by themselves, and such a variable must not be reported as the
  // service's.
  EXPECT_EQ(env.count("PWD"), 0u);
}

TEST_F(FakeSystemd, ConnectionIsReopenedAfterTheBusWentAway) {
  // This first read opens the shared connection, so that stopping the bus leaves a dead one
  // behind.
  ASSERT_TRUE(GetSystemDServiceExecStart("docker"));
  StopBus();
  EXPECT_FALSE(GetSystemDServiceExecStart("docker"));
  StartBus();
  auto again = GetSystemDServiceExecStart("docker");
  // One failed read is tolerated after the restart, because it may be the one that finds the old
  // connection dead. The second has to succeed.
  if (!again) again = GetSystemDServiceExecStart("docker");
  EXPECT_TRUE(again) << again.error().text();
}

TEST(SystemdBusTest, UnreachableBus) {
  SetSystemBusAddress("unix:path=/nonexistent/nuvra-bus");
  auto r = GetSystemDServiceExecStart("docker");
  // The default address is restored before the check, so it is back whatever the outcome.
  SetSystemBusAddress("");
  EXPECT_FALSE(r);
}

TEST(LoadEnvVarsTest, ScriptAndMissingFile) {
  exe::Context ctx;
  // Y uses X, which shows that the lines run in order in one shell. The output on both streams
  // must not mix with the variables.
  auto env = LoadEnvVarsFromShellScript(ctx, "X=1\nY=\"$X 2\"\necho out; echo err >&2");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->at("X"), "1");
  EXPECT_EQ(env->at("Y"), "1 2");
  // A script that sets nothing is a success, and assignments inside comments must not count.
  for (const char* empty : {"", "# DOCKER_OPTS=\"--dns 8.8.8.8\"\n# export TMPDIR=/tmp\n"}) {
    auto nothing = LoadEnvVarsFromShellScript(ctx, empty);
    ASSERT_TRUE(nothing) << nothing.error().text();
    EXPECT_EQ(nothing->count("DOCKER_OPTS"), 0u);
  }
  // The apostrophe would close a single-quoted shell word, so the path has to survive quoting. A
  // file that does not exist still gives a result, not an error.
  auto none = LoadEnvVarsFromShellFile(ctx, "/nonexistent/it's.env");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->count("X"), 0u);
}

// Only the first "=" splits, so "A=b=c" gives the value "b=c". Text without "=" is all name, and
// "=x" has an empty name.
TEST(ParseEnvVarTest, Table) {
  struct Case {
    std::string in, name, value;
  } cases[] = {
      {"A=1", "A", "1"}, {" A = 1 ", "A", " 1 "}, {"A=b=c", "A", "b=c"}, {"NOVALUE", "NOVALUE", ""},
      {"", "", ""},      {"=x", "", "x"},
  };
  for (const auto& c : cases) {
    auto [n, v] = ParseEnvVar(c.in);
    EXPECT_EQ(n, c.name) << c.in;
    EXPECT_EQ(v, c.value) << c.in;
  }
}

TEST(CollectSystemDExecEnvVarsTest, NamesInOrderWithoutEscapes) {
  // "$$C" is an escaped dollar and names nothing, and the second "$A" adds no repeat.
  auto got = CollectSystemDExecEnvVars({"$A", "x${B}y", "$$C", "$A"});
  EXPECT_EQ(got.ordered, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(got.names, (std::set<std::string>{"A", "B"}));
  // Collecting finds more than expansion replaces: "-$E" yields E here, although an unbraced
  // reference inside a longer argument is left alone when arguments are expanded.
  auto adjacent = CollectSystemDExecEnvVars({"$A$B", "${C}${D}", "-$E"});
  EXPECT_EQ(adjacent.ordered, (std::vector<std::string>{"A", "B", "C", "D", "E"}));
}

TEST(InterpretSystemDExecSliceTest, WholeAndBracedReferences) {
  EnvMap env{{"OPTS", "--a 'b c'"}, {"A", "1"}, {"B", "2"}};
  // The whole argument "$OPTS" is split into "--a" and "b c", while the braced form keeps the
  // value and its quotes in one argument. "$NONE" is unset and disappears, and "$A-plain" and
  // "$${A}" pass through unchanged.
  auto got = InterpretSystemDExecSlice(
      {"cmd", "$OPTS", "--x=${OPTS}", "$NONE", "${A}${B}", "$A-plain", "$${A}"}, env);
  EXPECT_EQ(got, (std::vector<std::string>{"cmd", "--a", "b c", "--x=--a 'b c'", "12", "$A-plain",
                                           "$${A}"}));
  EXPECT_EQ(SubstituteEnvVarsInSystemDExecArg("p${UNSET}q", env), "pq");
}

// Quotes join text without ending a word, so "a'b c'd" is the single word "ab cd". An empty pair
// of quotes is one empty word, whereas blank text has no words, and an unclosed quote runs to the
// end.
TEST(ParseSystemDExecStringTest, Table) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"a b", {"a", "b"}},
      {"'a b' c", {"a b", "c"}},
      {"\"x 'y' z\"", {"x 'y' z"}},
      {"x\\ y", {"x y"}},
      {"", {}},
      {" \t\n ", {}},
      {"''", {""}},
      {"a'b c'd", {"ab cd"}},
      {"\"open", {"open"}},
      {"\\\"q", {"\"q"}},
      {"\xc3\xa9\xe2\x80\x83z", {"\xc3\xa9", "z"}},  // U+2003 is white space
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSystemDExecString(c.in), c.want) << c.in;
}

// The "@" appears when the first argument is not the path itself, or when there are no arguments.
// With "-" as well, the order is "-@". Quotes, backslashes, control bytes and invalid UTF-8 come
// out as escapes.
TEST(GenerateSystemDServiceExecStartTest, Forms) {
  EXPECT_EQ(GenerateSystemDServiceExecStart("/usr/bin/dockerd", {"/usr/bin/dockerd", "-H", "fd://"},
                                            false),
            R"(ExecStart="/usr/bin/dockerd" "-H" "fd://")");
  EXPECT_EQ(GenerateSystemDServiceExecStart("/usr/bin/dockerd", {"dockerd", "-H"}, false),
            R"(ExecStart=@"/usr/bin/dockerd" "dockerd" "-H")");
  EXPECT_EQ(GenerateSystemDServiceExecStart("/usr/bin/dockerd", {}, true),
            R"(ExecStart=-@"/usr/bin/dockerd")");
  EXPECT_EQ(GenerateSystemDServiceExecStart("/bin/sh", {"sh", "a\"b\\c\td\x01\xff"}, false),
            R"(ExecStart=@"/bin/sh" "sh" "a\"b\\c\td\x01\xff")");
}

// Has systemd's own parser judge the generated lines, covering quotes, a dollar sign, percent
// signs, backslashes and UTF-8 text, each with and without the "-" prefix.
TEST(GenerateSystemDServiceExecStartTest, AcceptedBySystemdAnalyze) {
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  testutil::TempDir scratch("nuvra-unit");
  const std::filesystem::path dir = scratch.path();
  const std::vector<std::vector<std::string>> arg_sets = {
      {"/bin/sh", "-c", "echo 'a b' \"q\" $HOME"},
      {"sh", "-c", "printf '%s\\n' x\\ty"},
      {"/bin/sh", "-c", "echo caf\xc3\xa9"},
  };
  int n = 0;
  for (const auto& args : arg_sets) {
    for (bool ignore : {false, true}) {
      // The counter gives each of the six combinations its own unit file, check0 to check5.
      const fs::path unit = dir / ("check" + std::to_string(n++) + ".service");
      std::ofstream(unit) << "[Unit]\nDescription=check\n[Service]\n"
                          << GenerateSystemDServiceExecStart("/bin/sh", args, ignore) << "\n";
      const std::string cmd = "systemd-analyze verify " + unit.string() + " >/dev/null 2>&1";
      EXPECT_EQ(std::system(cmd.c_str()), 0)
          << GenerateSystemDServiceExecStart("/bin/sh", args, ignore);
    }
  }
}

}  // namespace
}  // namespace nuvra::utils
