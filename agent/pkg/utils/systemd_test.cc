#include "agent/pkg/utils/systemd.h"
#include "testing/testutil/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace nuvra::utils {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

pid_t Spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void Stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// What the fake service manager reports for one unit.
struct FakeUnit {
  std::string path;
  std::vector<std::string> args;
  bool ignore = false;
  std::vector<std::string> environment;
  std::vector<std::string> files;
};

int GetExecStart(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* data,
                 sd_bus_error*) {
  const auto* u = static_cast<const FakeUnit*>(data);
  sd_bus_message_open_container(reply, 'a', "(sasbttttuii)");
  if (!u->path.empty()) {
    sd_bus_message_open_container(reply, 'r', "sasbttttuii");
    sd_bus_message_append_basic(reply, 's', u->path.c_str());
    sd_bus_message_open_container(reply, 'a', "s");
    for (const auto& a : u->args) sd_bus_message_append_basic(reply, 's', a.c_str());
    sd_bus_message_close_container(reply);
    int ignore = u->ignore ? 1 : 0;
    sd_bus_message_append_basic(reply, 'b', &ignore);
    sd_bus_message_append(reply, "ttttuii", uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{4},
                          uint32_t{42}, int32_t{1}, int32_t{0});
    sd_bus_message_close_container(reply);
  }
  return sd_bus_message_close_container(reply);
}

int GetEnvironment(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                   void* data, sd_bus_error*) {
  const auto* u = static_cast<const FakeUnit*>(data);
  sd_bus_message_open_container(reply, 'a', "s");
  for (const auto& e : u->environment) sd_bus_message_append_basic(reply, 's', e.c_str());
  return sd_bus_message_close_container(reply);
}

int GetEnvironmentFiles(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                        void* data, sd_bus_error*) {
  const auto* u = static_cast<const FakeUnit*>(data);
  sd_bus_message_open_container(reply, 'a', "(sb)");
  for (const auto& f : u->files) sd_bus_message_append(reply, "(sb)", f.c_str(), 0);
  return sd_bus_message_close_container(reply);
}

const sd_bus_vtable kServiceVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("ExecStart", "a(sasbttttuii)", GetExecStart, 0, 0),
    SD_BUS_PROPERTY("Environment", "as", GetEnvironment, 0, 0),
    SD_BUS_PROPERTY("EnvironmentFiles", "a(sb)", GetEnvironmentFiles, 0, 0),
    SD_BUS_VTABLE_END,
};

// A private message bus and, on it, a small stand-in for the service
// manager that serves the units "docker" and "nuvra-kubelet".
class FakeSystemd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    address_ = "unix:path=" + (dir_ / "bus").string();
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>"
        << address_
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    std::ofstream(dir_ / "one.env") << "B=3\nC=4\nLATE=\"two words\"\n";
    std::ofstream(dir_ / "two.env") << "C=5\nMULTI='x\ny=z'\necho noise\n";
    std::ofstream(dir_ / "skip.env") << "SKIPPED=1\n";

    docker_.path = "/usr/bin/dockerd";
    docker_.args = {"/usr/bin/dockerd", "-H", "fd://", "$DOCKER_OPTS"};
    docker_.environment = {"A=1", "B=2", " SPACED =v ", "=novalue"};
    docker_.files = {(dir_ / "one.env").string(), (dir_ / "skip.env").string(),
                     (dir_ / "two.env").string(), (dir_ / "missing.env").string()};
    kubelet_.path = "/usr/bin/kubelet";
    kubelet_.args = {"kubelet", "--config=/etc/k.yaml"};
    kubelet_.ignore = true;
    StartBus();
    SetSystemBusAddress(address_);
  }

  void TearDown() override {
    StopBus();
    SetSystemBusAddress("");
  }

  void StartBus() {
    fs::remove(dir_ / "bus");
    daemon_ = Spawn({"dbus-daemon", "--nofork", "--config-file=" + (dir_ / "bus.conf").string()});
    ASSERT_GT(daemon_, 0);
    std::atomic<int> ready{0};
    stop_ = false;
    server_ = std::thread([this, &ready] { Serve(ready); });
    while (ready == 0) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(ready, 1) << "the fake service manager could not start";
  }

  void StopBus() {
    stop_ = true;
    if (server_.joinable()) server_.join();
    Stop(daemon_);
  }

  void Serve(std::atomic<int>& ready) {
    sd_bus* bus = nullptr;
    int r = -1;
    for (int i = 0; i < 2000 && r < 0; ++i) {
      if (bus != nullptr) bus = sd_bus_flush_close_unref(bus);
      sd_bus_new(&bus);
      sd_bus_set_address(bus, address_.c_str());
      sd_bus_set_bus_client(bus, 1);
      r = sd_bus_start(bus);
      if (r < 0) std::this_thread::sleep_for(5ms);
    }
    if (r >= 0)
      r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/systemd1/unit/docker_2eservice",
                                   "org.freedesktop.systemd1.Service", kServiceVtable, &docker_);
    if (r >= 0)
      r = sd_bus_add_object_vtable(bus, nullptr,
                                   "/org/freedesktop/systemd1/unit/nuvra_2dkubelet_2eservice",
                                   "org.freedesktop.systemd1.Service", kServiceVtable, &kubelet_);
    if (r >= 0) r = sd_bus_request_name(bus, "org.freedesktop.systemd1", 0);
    ready = r >= 0 ? 1 : 2;
    while (r >= 0 && !stop_) {
      r = sd_bus_process(bus, nullptr);
      if (r == 0) r = sd_bus_wait(bus, 20000);
    }
    sd_bus_flush_close_unref(bus);
  }

  testutil::TempDir tmp_{"nuvra-dbus"};
  fs::path dir_;
  std::string address_;
  pid_t daemon_ = -1;
  std::thread server_;
  std::atomic<bool> stop_{false};
  FakeUnit docker_;
  FakeUnit kubelet_;
};

TEST_F(FakeSystemd, ExecStartOfBothUnits) {
  auto docker = GetSystemDServiceExecStart("docker");
  ASSERT_TRUE(docker) << docker.error().text();
  EXPECT_EQ(docker->Path, "/usr/bin/dockerd");
  EXPECT_EQ(docker->Args, docker_.args);
  EXPECT_FALSE(docker->IgnoreFailure);

  // A name that needs escaping in the object path.
  auto kubelet = GetSystemDServiceExecStart("nuvra-kubelet");
  ASSERT_TRUE(kubelet) << kubelet.error().text();
  EXPECT_EQ(kubelet->Path, "/usr/bin/kubelet");
  EXPECT_EQ(kubelet->Args, kubelet_.args);
  EXPECT_TRUE(kubelet->IgnoreFailure);
}

TEST_F(FakeSystemd, EmptyPropertiesAndUnknownUnits) {
  kubelet_.path.clear();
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
  EXPECT_EQ(*env, docker_.environment);
  auto files = GetSystemDServiceEnvironmentFile("docker");
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, docker_.files);
}

TEST_F(FakeSystemd, LoadServiceEnvVars) {
  exe::Context ctx;
  auto loaded = LoadSystemDServiceEnvVars(ctx, "docker", {(dir_ / "skip.env").string()});
  ASSERT_FALSE(loaded.Err) << loaded.Err->text();
  const EnvMap& env = loaded.Env;
  EXPECT_EQ(env.at("A"), "1");
  EXPECT_EQ(env.at("B"), "3");
  EXPECT_EQ(env.at("C"), "5");
  EXPECT_EQ(env.at("SPACED"), "v ");
  EXPECT_EQ(env.at("LATE"), "two words");
  EXPECT_EQ(env.at("MULTI"), "x\ny=z");
  EXPECT_EQ(env.count("SKIPPED"), 0u);
  EXPECT_EQ(env.count("PWD"), 0u);
}

TEST_F(FakeSystemd, ConnectionIsReopenedAfterTheBusWentAway) {
  ASSERT_TRUE(GetSystemDServiceExecStart("docker"));
  StopBus();
  EXPECT_FALSE(GetSystemDServiceExecStart("docker"));
  StartBus();
  auto again = GetSystemDServiceExecStart("docker");
  if (!again) again = GetSystemDServiceExecStart("docker");
  EXPECT_TRUE(again) << again.error().text();
}

TEST(SystemdBusTest, UnreachableBus) {
  SetSystemBusAddress("unix:path=/nonexistent/nuvra-bus");
  auto r = GetSystemDServiceExecStart("docker");
  SetSystemBusAddress("");
  EXPECT_FALSE(r);
}

TEST(LoadEnvVarsTest, ScriptAndMissingFile) {
  exe::Context ctx;
  auto env = LoadEnvVarsFromShellScript(ctx, "X=1\nY=\"$X 2\"\necho out; echo err >&2");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->at("X"), "1");
  EXPECT_EQ(env->at("Y"), "1 2");
  auto none = LoadEnvVarsFromShellFile(ctx, "/nonexistent/it's.env");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->count("X"), 0u);
}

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
  auto got = CollectSystemDExecEnvVars({"$A", "x${B}y", "$$C", "$A"});
  EXPECT_EQ(got.ordered, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(got.names, (std::set<std::string>{"A", "B"}));
  auto adjacent = CollectSystemDExecEnvVars({"$A$B", "${C}${D}", "-$E"});
  EXPECT_EQ(adjacent.ordered, (std::vector<std::string>{"A", "B", "C", "D", "E"}));
}

TEST(InterpretSystemDExecSliceTest, WholeAndBracedReferences) {
  EnvMap env{{"OPTS", "--a 'b c'"}, {"A", "1"}, {"B", "2"}};
  auto got = InterpretSystemDExecSlice(
      {"cmd", "$OPTS", "--x=${OPTS}", "$NONE", "${A}${B}", "$A-plain", "$${A}"}, env);
  EXPECT_EQ(got, (std::vector<std::string>{"cmd", "--a", "b c", "--x=--a 'b c'", "12", "$A-plain",
                                           "$${A}"}));
  EXPECT_EQ(SubstituteEnvVarsInSystemDExecArg("p${UNSET}q", env), "pq");
}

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
