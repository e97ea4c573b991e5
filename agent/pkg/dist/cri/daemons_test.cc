// The writers' files given to the real programs: Debian's containerd 1.6 and
// dockerd, started on temporary roots and sockets of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "agent/pkg/dist/cri/containerd_config.h"
#include "agent/pkg/dist/cri/docker_config.h"
#include "agent/pkg/dist/cri/docker_config_files.h"
#include "agent/pkg/dist/cri/test_util.h"
#include "agent/pkg/exe/cmd.h"
#include "agent/pkg/utils/systemd.h"
#include "base/unicode.h"
#include "ormel/formats.h"
#include "testing/fake-systemd/fake_systemd.h"

namespace nuvra::cri {
namespace {

using namespace test;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Walks nested maps key by key and returns a reference into root, so root must outlive the result.
// When a key is not found, the walk ends at a shared empty Value instead of a null pointer, and a
// comparison with an expected setting fails as a normal test failure.
const Value& At(const Value& root, std::initializer_list<std::string> path) {
  static const Value kNone;
  const Value* v = &root;
  for (const auto& key : path) {
    v = v->Find(key);
    if (v == nullptr) return kNone;
  }
  return *v;
}

// Checks the written files in three steps: containerd's own dump of the resolved configuration, a
// running daemon that must load the CRI plugin, and a second run of the writer with the same
// inputs, which must leave both files alone.
TEST(ContainerdDaemonTest, AcceptsAndAppliesTheWrittenConfiguration) {
  REQUIRE_SANDBOX();
  TempDir dir;
  std::filesystem::remove_all(kContainerdConfigDir);
  // The host had switched the CRI plugin off: the writer turns it back on.
  WriteFile(kContainerdConfigPath, ContainerdMainFile(dir, "disabled_plugins = [\"cri\"]"));
  // The CRI plugin is named here both by its short name and by its full one. The checks below look
  // for the settings of both under kContainerdCRIPlugin, so the writer has to join them in one
  // table.
  auto cfg = LoadConfig(R"(nuvra:
  containerd:
    config:
      plugins:
        cri:
          sandbox_image: "registry.example.com/pause:3.6"
        "io.containerd.grpc.v1.cri":
          registry:
            mirrors:
              "docker.io":
                endpoint: ["https://mirror.example.com"]
            configs:
              "registry.example.com":
                auth:
                  username: "puller"
                  password: "secret"
)");
  UpdateResult r = updateContainerdConfigs(cfg.get(), "systemd", "overlay2");
  ASSERT_FALSE(r.Err) << r.Err->text();
  ASSERT_TRUE(r.Changed);

  // The dump is containerd's own view, with defaults filled in and imported files merged, so the
  // checks do not depend on which file holds a setting.
  exe::Output dump =
      RunCommand({"containerd", "--config", kContainerdConfigPath, "config", "dump"});
  ASSERT_FALSE(dump.Err) << dump.Stderr;
  auto parsed = ormel::ReadToml(dump.Stdout);
  ASSERT_TRUE(parsed) << dump.Stdout;
  const Value effective(*parsed);
  const Value& cri = At(effective, {"plugins", kContainerdCRIPlugin});
  EXPECT_EQ(At(cri, {"sandbox_image"}), Value("registry.example.com/pause:3.6"));
  EXPECT_EQ(At(cri, {"enable_selinux"}), Value(false));
  // The writer is given Docker's name, overlay2; containerd calls its counterpart overlayfs.
  EXPECT_EQ(At(cri, {"containerd", "snapshotter"}), Value("overlayfs"));
  EXPECT_EQ(At(cri, {"containerd", "runtimes", "runc", "runtime_type"}),
            Value("io.containerd.runc.v2"));
  EXPECT_EQ(At(cri, {"containerd", "runtimes", "runc", "options", "SystemdCgroup"}), Value(true));
  EXPECT_EQ(At(cri, {"registry", "mirrors", "docker.io", "endpoint"}),
            Value(Value::List{Value("https://mirror.example.com")}));
  EXPECT_EQ(At(cri, {"registry", "configs", "registry.example.com", "auth", "username"}),
            Value("puller"));
  EXPECT_EQ(At(cri, {"registry", "configs", "registry.example.com", "auth", "password"}),
            Value("secret"));
  EXPECT_EQ(At(effective, {"disabled_plugins"}), Value(Value::List{}));
  EXPECT_EQ(At(effective, {"root"}), Value(dir / "root")) << "the host's settings stay";

  Daemon containerd;
  StartContainerd(containerd, dir, kContainerdConfigPath);
  exe::Output plugins = RunCommand(
      {"ctr", "--address", dir / "containerd.sock", "plugins", "ls", "--detailed=false"});
  ASSERT_FALSE(plugins.Err) << plugins.Stderr;
  bool criLoaded = false;
  std::istringstream lines(plugins.Stdout);
  // The columns are type, id, platforms and status, hence at least four fields. The status is read
  // from the end of the line, where a plugin that failed to load does not show "ok".
  for (std::string line; std::getline(lines, line);) {
    const Strings fields = Fields(line);
    criLoaded |= fields.size() >= 4 && fields[0] == "io.containerd.grpc.v1" && fields[1] == "cri" &&
                 fields.back() == "ok";
  }
  EXPECT_TRUE(criLoaded) << plugins.Stdout << ReadFile(dir / "containerd.log");

  // The same configuration again: not a byte, not a time stamp changes.
  const FileStamp main = FileStamp::Of(kContainerdConfigPath);
  const FileStamp agent = FileStamp::Of(kContainerdNuvraConfigPath);
  r = updateContainerdConfigs(cfg.get(), "systemd", "overlay2");
  ASSERT_FALSE(r.Err) << r.Err->text();
  EXPECT_FALSE(r.Changed);
  EXPECT_EQ(FileStamp::Of(kContainerdConfigPath), main);
  EXPECT_EQ(FileStamp::Of(kContainerdNuvraConfigPath), agent);

  containerd.Stop();
  std::filesystem::remove_all(kContainerdConfigDir);
}

// Follows the settings the whole way: the controller reads the docker unit from a fake service
// manager and writes its files, the command line is rebuilt from those files, and a real dockerd
// started with it reports what it took over.
TEST(DockerdDaemonTest, StartsOnTheWrittenFilesWithConflictingSwitchesMerged) {
  REQUIRE_SANDBOX();
  TempDir dir;
  // Leftovers of an earlier run would be taken for host settings. remove_all accepts files,
  // directories and missing paths alike, so a first run needs no special case.
  for (const char* path : {"/etc/docker", "/etc/systemd/system/docker.service.d",
                           kNuvraDockerEnvFile, "/etc/default/docker"}) {
    std::filesystem::remove_all(path);
  }

  // dockerd's own containerd, without the CRI plugin it does not need.
  const std::string containerdConfig =
      dir.Write("containerd.toml",
                ContainerdMainFile(dir, "disabled_plugins = [\"io.containerd.grpc.v1.cri\"]"));
  Daemon containerd;
  StartContainerd(containerd, dir, containerdConfig);

  // The docker unit as the host has it: everything private to this test,
  // nothing that touches the host's network, and a switch that conflicts
  // with the configuration.
  testutil::FakeSystemd manager(dir.path());
  testutil::FakeUnit& unit = manager.Unit("docker");
  unit.path = "/usr/sbin/dockerd";
  // $DOCKER_OPTS is neither DOCKER_OPTIONS nor OPTIONS, the names the writer would extend, so it
  // has to write an ExecStart of its own with its variable added at the end.
  unit.args = {"/usr/sbin/dockerd",
               "-H",
               "unix://" + (dir / "docker.sock"),
               "--containerd=" + (dir / "containerd.sock"),
               "--exec-root=" + (dir / "exec"),
               "--data-root=" + (dir / "data"),
               "--pidfile=" + (dir / "docker.pid"),
               "--iptables=false",
               "--ip-masq=false",
               "--ip-forward=false",
               "--bridge=none",
               "--insecure-registry=cmdline.example.com",
               "$DOCKER_OPTS"};
  unit.files = {"/etc/default/docker"};
  WriteFile("/etc/default/docker", "DOCKER_OPTS=\"--log-level=info\"\n");
  ASSERT_TRUE(manager.Start());
  utils::SetSystemBusAddress(manager.Address());

  auto cfg = LoadConfig(R"(nuvra:
  fixed:
    docker_storage: "overlay2"
  docker:
    config:
      registry-mirrors: ["https://mirror.example.com"]
      insecure-registries: ["reg.example.com:5000"]
)");
  // UpdateConfigs takes its settings from config::Current(), so the test's configuration is
  // installed for the call. It and the bus address are reset before r is checked, since a failing
  // ASSERT returns at once and would leave them to later tests.
  auto previous = config::Current();
  config::SetCurrent(cfg);
  UpdateResult r =
      DockerConfigController(exe::Context()).UpdateConfigs("cgroupfs", "overlay2", false);
  config::SetCurrent(previous);
  utils::SetSystemBusAddress("");
  manager.Stop();
  ASSERT_FALSE(r.Err) << r.Err->text();

  // dockerd's command line as the service manager builds it from the
  // drop-in's ExecStart and the environment files.
  const Strings argv = DockerdCommandLine();
  ASSERT_GT(argv.size(), 1u);
  EXPECT_EQ(std::count(argv.begin(), argv.end(), "--insecure-registry=reg.example.com:5000"), 1)
      << "the property the command line controls comes as a switch";
  EXPECT_EQ(argv.back(), kDockerNuvraConfigFileSwitch);

  Daemon dockerd;
  ASSERT_TRUE(dockerd.Start(argv, dir / "dockerd.log"));
  const Strings client = {"/usr/bin/docker", "-H", "unix://" + (dir / "docker.sock")};
  auto docker = [&](Strings args) {
    Strings full = client;
    full.insert(full.end(), args.begin(), args.end());
    return RunCommand(full);
  };
  // Ends on either outcome: dockerd has exited, or the client gets an answer. A failed start is
  // thus reported early with its log and not after 90 seconds.
  const bool up = WaitFor([&] { return !dockerd.Running() || !docker({"version"}).Err; }, 90s);
  ASSERT_TRUE(up && dockerd.Running()) << ReadFile(dir / "dockerd.log");

  exe::Output info = docker({"info", "--format", "{{json .}}"});
  ASSERT_FALSE(info.Err) << info.Stderr;
  auto parsed = ormel::ReadJson(info.Stdout);
  ASSERT_TRUE(parsed) << info.Stdout;
  const Value facts(*parsed);
  EXPECT_EQ(At(facts, {"Driver"}), Value("overlay2"));
  EXPECT_EQ(At(facts, {"CgroupDriver"}), Value("cgroupfs"));
  // dockerd reports a mirror with a slash at the end, which the configuration above does not have.
  EXPECT_EQ(At(facts, {"RegistryConfig", "Mirrors"}),
            Value(Value::List{Value("https://mirror.example.com/")}));
  // One registry comes from the agent's switch and the other from the host's own. Finding both
  // shows that the switches add up and neither replaces the other.
  for (const char* registry : {"reg.example.com:5000", "cmdline.example.com"}) {
    EXPECT_EQ(At(facts, {"RegistryConfig", "IndexConfigs", registry, "Secure"}), Value(false))
        << registry << "\n"
        << info.Stdout;
  }

  dockerd.Stop();
  containerd.Stop();
  for (const char* path : {"/etc/docker", "/etc/systemd/system/docker.service.d",
                           kNuvraDockerEnvFile, "/etc/default/docker"}) {
    std::filesystem::remove_all(path);
  }
}

}  // namespace
}  // namespace nuvra::cri
