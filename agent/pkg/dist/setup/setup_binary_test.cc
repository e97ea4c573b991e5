// The built executable's node setup and seeder setup from end to end. This
// test process runs in the sandbox (throw-away overlays of /etc, /var, /opt,
// /usr and /run); each run of the executable is a child with private mount
// and network namespaces below it, stub programs first on its search path
// for what would change the machine (service manager, package manager,
// kernel modules and settings, swap), and containerd, run by the test, as
// the node's runtime.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/pkg/dist/setup/setup.h"
#include "agent/pkg/dist/setup/test_util.h"
#include "agent/pkg/exe/context.h"
#include "agent/pkg/utils/digest.h"
#include "testing/sandbox/sandbox.h"
#include "testing/testutil/busybox_image.h"
#include "testing/testutil/containerd.h"
#include "testing/testutil/daemon.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::setup {
namespace {

namespace stdfs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kImage = "nuvra.test/busybox:setup";

// The host files node setup writes with their modes, below the root.
const std::vector<std::pair<std::string, unsigned>> kHostFiles = {
    {"/etc/systemd/system/nuvra.service", 0644},
    {"/etc/systemd/system/nuvra-kubelet.service", 0644},
    {"/etc/init/nuvra.conf", 0644},
    {"/etc/init/nuvra-kubelet.conf", 0644},
    {"/etc/systemd/system/iscsid.service.d/70-nuvra-override.conf", 0644},
    {"/etc/logrotate.d/allvarlogs", 0644},
    {"/etc/network/if-pre-up.d/nuvra", 0644},
    {"/etc/sysctl.d/70-nuvra-settings.conf", 0644},
    {"/etc/NetworkManager/conf.d/70-nuvra.conf", 0644},
};
const std::vector<std::string> kSeederUnits = {"/etc/systemd/system/nuvra-seeder.service",
                                               "/etc/init/nuvra-seeder.conf"};

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class SetupBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::Sandboxed()) GTEST_SKIP() << "needs the private sandbox (root)";
    const char* binaryDir = std::getenv("NUVRA_BINARY_DIR");
    ASSERT_NE(binaryDir, nullptr) << "run through ctest, which names the build directory";
    nuvra_ = std::string(binaryDir) + "/nuvra";
    ASSERT_TRUE(image_.ok()) << "needs /bin/busybox (busybox-static)";
    const char* path = std::getenv("PATH");
    hostPath_ = path != nullptr ? path : "/usr/bin:/bin";

    // containerd and the programs it starts keep the machine's search path.
    const std::string mainFile =
        dir_.Write("containerd.toml", testutil::ContainerdMainFile(dir_, ""));
    testutil::StartContainerd(containerd_, dir_, mainFile);
    ASSERT_EQ(testutil::RunQuietly({"ctr", "--address", socket(), "--namespace", "k8s.io", "images",
                                    "import", image_.Archive()}),
              0);

    stubs_ = std::make_unique<test::StubPath>();
    for (const char* program : {"apt-get", "modprobe", "sysctl", "swapoff", "docker"}) {
      stubs_->Stub(program);
    }
    // The runtime's client is the machine's, its calls recorded.
    stubs_->Stub("ctr", "PATH='" + hostPath_ + "' exec ctr \"$@\"");

    // Whatever an earlier run left in the overlays is gone.
    std::error_code ec;
    for (const auto& [file, mode] : kHostFiles) stdfs::remove(file, ec);
    for (const auto& file : kSeederUnits) stdfs::remove(file, ec);
  }
  void TearDown() override {
    stubs_.reset();
    containerd_.Stop();
  }

  std::string socket() const { return dir_ / "containerd.sock"; }
  std::string Root(const std::string& p) const { return root_.path() + p; }

  // The configuration file: every directory of the node below the root,
  // runtime drivers that need no probing, and extra under "nuvra:".
  std::string WriteConfig(const std::string& extra) const {
    return root_.Write("etc/nuvra/daemon.yaml", test::NodeConfigBelow(root_.path(), extra));
  }

  // tail (environment settings, then a command) in private mount and
  // network namespaces, with the stubs first on the search path.
  std::vector<std::string> privateArgv(const std::vector<std::string>& tail) const {
    std::vector<std::string> argv = {"/usr/bin/unshare",
                                     "-m",
                                     "-n",
                                     "--propagation",
                                     "private",
                                     "/usr/bin/env",
                                     "PATH=" + stubs_->Dir() + ":" + hostPath_};
    argv.insert(argv.end(), tail.begin(), tail.end());
    return argv;
  }

  // The executable with args, to its end.
  exe::Output Run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = privateArgv({"CONTAINERD_ADDRESS=" + socket(), nuvra_});
    argv.insert(argv.end(), args.begin(), args.end());
    return exe::Context().ExecuteWithTimeout(exe::Cmd{.Args = argv},
                                             Duration{600 * Duration::kSecond});
  }

  std::string hashFile() const { return Root("/var/lib/") + kStageHashFile; }

  testutil::TempDir dir_{"nuvra-setup-containerd"};
  testutil::TempDir root_{"nuvra-setup-root"};
  testutil::BusyboxImage image_{kImage};
  testutil::Daemon containerd_;
  std::unique_ptr<test::StubPath> stubs_;
  std::string nuvra_;
  std::string hostPath_;
};

TEST_F(SetupBinaryTest, ContainerdNodeFromStartToEnd) {
  stubs_->FakeSystemctl({"containerd", "systemd-timesyncd"}, {"containerd"});
  const std::string config =
      WriteConfig(std::string("  docker_image:\n"
                              "    scripting: ") +
                  kImage +
                  "\n"
                  "  setup:\n"
                  "    runtime_fallback_order: \"containerd, docker\"\n"
                  "    docker_images:\n"
                  "      pull: pull\n"
                  "      exclude_regexp: [\".\"]\n"
                  "      additional: [\"127.0.0.1:1/nuvra/unreachable:1\"]\n");
  root_.Write("var/lib/nuvra/stage-hash-setup", "from an earlier run");

  // The secrets directory is looked at in setup's own mount namespace,
  // right after setup.
  const std::string safeDir = Root("/srv/kubernetes");
  std::vector<std::string> argv = privateArgv({"CONTAINERD_ADDRESS=" + socket(), "/bin/sh", "-c",
                                               "\"$0\" \"$@\" && stat -c 'secrets %a' '" + safeDir +
                                                   "' && stat -f -c 'on %T' '" + safeDir + "'",
                                               nuvra_, "setup", "--config", config});
  exe::Output out =
      exe::Context().ExecuteWithTimeout(exe::Cmd{.Args = argv}, Duration{600 * Duration::kSecond});
  ASSERT_FALSE(out.Err) << out.Err->text() << "\n" << out.Stderr;
  // Mounted with its mode, never open to everyone as a bare tmpfs is.
  EXPECT_THAT(out.Stdout, HasSubstr("secrets 755\non tmpfs"));

  // The installation's digest, last and with its mode.
  const auto digest = utils::DoubleSha256SumFileSlice(true, {nuvra_, config});
  ASSERT_TRUE(digest);
  EXPECT_EQ(testutil::ReadFile(hashFile()), digest->Sum);
  EXPECT_EQ(modeOf(hashFile()), 0640u);

  EXPECT_EQ(testutil::ReadFile(Root("/opt/nuvra/bin/nuvra")), testutil::ReadFile(nuvra_));
  EXPECT_EQ(modeOf(Root("/opt/nuvra/bin/nuvra")), 0755u);
  EXPECT_EQ(modeOf(Root("/opt/nuvra/bin/safe-format-and-mount.sh")), 0755u);
  EXPECT_EQ(modeOf(Root("/etc/nuvra/daemon.sample.yaml")), 0644u);
  for (const auto& [file, mode] : kHostFiles) EXPECT_EQ(modeOf(file), mode) << file;
  for (const auto& file : kSeederUnits) EXPECT_FALSE(stdfs::exists(file)) << file;
  EXPECT_THAT(testutil::ReadFile("/etc/systemd/system/nuvra.service"),
              HasSubstr(Root("/opt/nuvra/bin/nuvra")));
  // The runtime's configuration and the secrets directory's tmpfs entry.
  EXPECT_TRUE(stdfs::exists("/etc/containerd/config.toml"));
  EXPECT_THAT(testutil::ReadFile("/etc/fstab"),
              HasSubstr("tmpfs " + Root("/srv/kubernetes") + " tmpfs defaults,mode=0755\n"));

  // Enabled, never started; the runtime restarted.
  const std::vector<std::string> calls = stubs_->Calls("systemctl");
  EXPECT_THAT(calls, Contains("systemctl enable nuvra"));
  EXPECT_THAT(calls, Not(Contains("systemctl start nuvra")));
  EXPECT_THAT(calls, Not(Contains("systemctl start nuvra-kubelet")));
  EXPECT_THAT(calls, Contains("systemctl start containerd"));
  EXPECT_THAT(stubs_->Calls(), Contains("swapoff -a"));
  EXPECT_THAT(stubs_->Calls("apt-get"), Not(IsEmpty()));
  EXPECT_THAT(stubs_->Calls("modprobe"), Not(IsEmpty()));

  // The health check ran a container of the node's runtime; the image that
  // cannot be had was tried three times through containerd's Kubernetes
  // namespace and only logged.
  const std::vector<std::string> runs = stubs_->Calls("ctr --namespace k8s.io run --rm");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_THAT(runs[0], HasSubstr(std::string(kImage) + " "));
  EXPECT_THAT(runs[0], HasSubstr(" echo Hello World!"));
  EXPECT_EQ(
      stubs_->Calls("ctr --namespace k8s.io image pull 127.0.0.1:1/nuvra/unreachable:1").size(),
      3u);
  EXPECT_THAT(out.Stderr, HasSubstr("ERROR: Pulling image 127.0.0.1:1/nuvra/unreachable:1 failed"));
  EXPECT_THAT(stubs_->Calls("docker"), IsEmpty());
}

TEST_F(SetupBinaryTest, FailingRuntimeHealthCheckLeavesNoDigest) {
  stubs_->FakeSystemctl({"containerd"}, {"containerd"});
  const std::string config = WriteConfig(
      "  docker_image:\n"
      "    scripting: 127.0.0.1:1/nuvra/absent:1\n"
      "  setup:\n"
      "    runtime_fallback_order: containerd\n"
      "    docker_images:\n"
      "      pull: skip\n");
  root_.Write("var/lib/nuvra/stage-hash-setup", "from an earlier run");

  exe::Output out = Run({"setup", "--config", config});
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->text(), "exit status 2");
  EXPECT_THAT(out.Stderr, HasSubstr("ERROR: Docker does not seem to be working: could not run "
                                    "container (image '127.0.0.1:1/nuvra/absent:1')"));
  EXPECT_FALSE(stdfs::exists(hashFile()));
  EXPECT_THAT(stubs_->Calls("systemctl"), Not(Contains("systemctl start nuvra")));
}

TEST_F(SetupBinaryTest, RuntimeOrderCountsOnlyItsFirstEntry) {
  stubs_->FakeSystemctl({}, {});
  const std::string config = WriteConfig(
      "  setup:\n"
      "    runtime_fallback_order: \",containerd\"\n"
      "    docker_images:\n"
      "      pull: skip\n");
  exe::Output out = Run({"setup", "--config", config});
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->text(), "exit status 2");
  EXPECT_THAT(out.Stderr,
              HasSubstr("ERROR: Error installing container runtime: Invalid runtime specified"));
  EXPECT_THAT(out.Stderr, Not(HasSubstr("Installing containerd")));
  EXPECT_FALSE(stdfs::exists(hashFile()));
  EXPECT_FALSE(stdfs::exists("/etc/systemd/system/nuvra.service"));
}

// A fresh machine without a configuration file: the bare bootstrap writes
// the agent's configuration file, and the one setup run records the digest
// the agent computes at start-up, over the installed executable and that
// file. Everything is at its default place (/srv and /mnt bound to scratch
// directories in the run's namespace, the rest on the sandbox's overlays).
TEST_F(SetupBinaryTest, OneBareBootstrapRunRecordsTheDigestTheAgentFinds) {
  stubs_->FakeSystemctl({"docker", "containerd", "nuvra", "nuvra-kubelet", "systemd-timesyncd"},
                        {"docker"});
  struct Cleanup {
    ~Cleanup() {
      std::error_code ec;
      for (const char* p : {"/etc/nuvra", "/opt/nuvra", "/var/lib/nuvra", "/etc/kubernetes"}) {
        stdfs::remove_all(p, ec);
      }
    }
  } before, after;
  const std::string srv = dir_.path() + "/srv";
  const std::string mnt = dir_.path() + "/mnt";
  stdfs::create_directories(srv);
  stdfs::create_directories(mnt);

  exe::Output out = exe::Context().ExecuteWithTimeout(
      exe::Cmd{.Args = privateArgv({"/bin/sh", "-c",
                                    "mount --bind \"$1\" /srv && mount --bind \"$2\" /mnt && "
                                    "shift 2 && exec \"$@\"",
                                    "sh", srv, mnt, nuvra_, "setup", "--bootstrap", "bare",
                                    "--master", "10.0.0.10"})},
      Duration{600 * Duration::kSecond});
  ASSERT_FALSE(out.Err) << out.Err->text() << "\n" << out.Stderr;

  EXPECT_THAT(testutil::ReadFile("/etc/nuvra/daemon.yaml"),
              HasSubstr("# Written by \"nuvra setup --bootstrap bare\".\n"));
  const auto digest =
      utils::DoubleSha256SumFileSlice(true, {"/opt/nuvra/bin/nuvra", "/etc/nuvra/daemon.yaml"});
  ASSERT_TRUE(digest);
  EXPECT_EQ(testutil::ReadFile("/var/lib/nuvra/stage-hash-setup"), digest->Sum);
}

TEST_F(SetupBinaryTest, SeederSetupInstallsOnlyTheSeeder) {
  // An earlier node setup left the agent enabled and running.
  stubs_->FakeSystemctl({"nuvra", "nuvra-seeder"}, {"nuvra", "nuvra-seeder"});
  const std::string config = WriteConfig("");
  // An earlier seeder, perhaps running: it is replaced by a new file, never
  // written over (another name of it keeps the old content).
  const std::string installed = Root("/opt/nuvra/bin/seeder");
  root_.Write("opt/nuvra/bin/seeder", "old seeder");
  stdfs::create_hard_link(installed, Root("/old-seeder"));
  // Started under a first argument naming another file: the running
  // executable is what is installed.
  const std::string decoy = root_.Write("decoy/seeder", "#!/bin/sh\necho decoy\n");

  exe::Output out = exe::Context().ExecuteWithTimeout(
      exe::Cmd{.Args = privateArgv({"/bin/bash", "-c", "exec -a \"$0\" \"$@\"", decoy, nuvra_,
                                    "setup", "--config", config})},
      Duration{600 * Duration::kSecond});
  ASSERT_FALSE(out.Err) << out.Err->text() << "\n" << out.Stderr;
  EXPECT_EQ(testutil::ReadFile(installed), testutil::ReadFile(nuvra_));
  EXPECT_EQ(testutil::ReadFile(Root("/old-seeder")), "old seeder");
  EXPECT_EQ(modeOf(Root("/opt/nuvra/bin/seeder")), 0755u);
  EXPECT_EQ(modeOf(Root("/opt/nuvra/bin/safe-format-and-mount.sh")), 0755u);
  for (const auto& file : kSeederUnits) EXPECT_EQ(modeOf(file), 0644u) << file;
  EXPECT_THAT(testutil::ReadFile(kSeederUnits[0]), HasSubstr(Root("/opt/nuvra/bin/seeder")));
  EXPECT_FALSE(stdfs::exists(Root("/opt/nuvra/bin/nuvra")));
  EXPECT_FALSE(stdfs::exists("/etc/systemd/system/nuvra.service"));
  EXPECT_FALSE(stdfs::exists(hashFile()));

  const std::vector<std::string> calls = stubs_->Calls("systemctl");
  EXPECT_THAT(calls, Contains("systemctl stop nuvra-seeder"));
  EXPECT_THAT(calls, Contains("systemctl stop nuvra"));
  EXPECT_THAT(calls, Contains("systemctl disable nuvra"));
  EXPECT_THAT(calls, Contains("systemctl enable nuvra-seeder"));
  EXPECT_THAT(calls, Not(Contains("systemctl start nuvra-seeder")));
  EXPECT_THAT(stubs_->Calls("apt-get"), IsEmpty());

  // Started from the installed seeder, nothing is copied; --start-seeder
  // starts it.
  stubs_->ClearCalls();
  const auto before = stdfs::last_write_time(installed);
  std::vector<std::string> argv =
      privateArgv({installed, "setup", "--config", config, "--start-seeder"});
  exe::Output again = exe::Context().Execute(exe::Cmd{.Args = argv});
  ASSERT_FALSE(again.Err) << again.Err->text() << "\n" << again.Stderr;
  EXPECT_EQ(stdfs::last_write_time(installed), before);
  EXPECT_THAT(stubs_->Calls("systemctl"), Contains("systemctl start nuvra-seeder"));
}

}  // namespace
}  // namespace nuvra::setup
