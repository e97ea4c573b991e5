/*
 * Runs the providers of GetPlatformProvider against a test root and stubbed commands, then
 * compares the files left behind, the recorded command lines and the log text with what is
 * expected. In the host tests stubs_ answers for the host's programs and records their calls in
 * order, while updates_ records what reaches the runtimes' configuration writers. A stub can be
 * replaced halfway through a test, so several tests run a success first and then a failure on the
 * same host. The last two tests need no host and call free functions directly.
 */
#include "agent/pkg/dist/setup/provider.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/pkg/dist/setup/debian.h"
#include "agent/pkg/dist/setup/test_util.h"

namespace nuvra::setup {
namespace {

using test::HostTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ProviderTest : public HostTest {};

TEST_F(ProviderTest, ChosenByDistributionFamily) {
  auto debian = Provider();
  ASSERT_NE(debian, nullptr);
  EXPECT_NE(dynamic_cast<DebianPlatformProvider*>(debian.get()), nullptr);

  // Only the family changes here: the text below still names Debian, yet the host is refused, so
  // the choice rests on OsDistroBasedOn and not on the distribution's name.
  system::Platform arch = test::DebianPlatform();
  arch.OsDistroBasedOn = "arch";
  system::SetHostPlatformForTesting(arch);
  auto unsupported = GetPlatformProvider(exe::Context(), Host());
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().text(),
            "Unsupported platform: {linux 6.1.0-18-amd64 x86_64 amd64 arch Debian bookworm 12 "
            "systemd false}");

  system::Platform windows = test::DebianPlatform();
  windows.Os = "windows";
  system::SetHostPlatformForTesting(windows);
  EXPECT_THAT(GetPlatformProvider(exe::Context(), Host()).error().text(),
              HasSubstr("Unsupported platform: {windows "));
}

TEST_F(ProviderTest, PlatformIsTheProvidersOwnCopy) {
  auto p = Provider();
  p->GetPlatform().OsRHeL8 = true;
  EXPECT_TRUE(p->GetPlatform().OsRHeL8);
  // Equal addresses show that a reference to one lasting object is returned, not a fresh copy per
  // call; otherwise the change made above would be lost.
  EXPECT_EQ(&p->GetPlatform(), &p->GetPlatform());
  EXPECT_FALSE(system::GetHostPlatform(exe::Context()).OsRHeL8);
}

TEST_F(ProviderTest, AssertRootUser) {
  ASSERT_EQ(::getuid(), 0u) << "the tests run as root";
  Provider()->AssertRootUser();  // returns

  // Any other user ends the process with the message and status 2.
  const std::string errFile = stubs_.Scratch() + "/stderr";
  // Built before the fork, while still root, so that the check itself is the provider's only work
  // under the other user.
  auto provider = Provider();
  // The check ends its process, so it runs in a child and the parent reads the exit status.
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    // Status 99 keeps a failed change of user apart from the expected 2; a check that wrongly
    // returned would show as 0.
    if (::setuid(65534) != 0) ::_exit(99);
    provider->AssertRootUser();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_THAT(testutil::ReadFile(errFile), HasSubstr("Please run as root"));
}

TEST_F(ProviderTest, DisableSwapCommentsOutSwapFilesAndSwitchesSwapOff) {
  // The entries cover a plain swap file, a line that is already a comment and an indented entry.
  // The mark goes in front of the indentation, and the existing comment gets no second one.
  Write("etc/fstab",
        "UUID=1111 / ext4 defaults 0 1\n"
        "/swapfile swap swap defaults 0 0\n"
        "UUID=2222 none swap sw 0 0\n"
        "# /old swap swap defaults 0 0\n"
        "  /swap2   swap   swap   defaults 0 0\n");
  Write("etc/waagent.conf", "ResourceDisk.Format=y\nResourceDisk.EnableSwap=y\n");
  stubs_.Stub("swapoff");
  ASSERT_TRUE(Provider()->DisableSwap());
  EXPECT_EQ(Read("etc/fstab"),
            "UUID=1111 / ext4 defaults 0 1\n"
            "#/swapfile swap swap defaults 0 0\n"
            "UUID=2222 none swap sw 0 0\n"
            "# /old swap swap defaults 0 0\n"
            "#  /swap2   swap   swap   defaults 0 0\n");
  EXPECT_EQ(Read("etc/waagent.conf"), "ResourceDisk.Format=y\nResourceDisk.EnableSwap=n\n");
  EXPECT_THAT(stubs_.Calls(), ElementsAre("swapoff -a"));

  // Without the Azure agent's file only swapoff counts; its error output
  // is the error.
  std::filesystem::remove(Path("etc/waagent.conf"));
  stubs_.Stub("swapoff", "echo 'swapoff: /swapfile: Operation not permitted' >&2; exit 1");
  auto failed = Provider()->DisableSwap();
  ASSERT_FALSE(failed);
  // The line break at the start belongs to the error text, although the stub prints none before
  // its message.
  EXPECT_EQ(failed.error().text(), "\nswapoff: /swapfile: Operation not permitted");
}

TEST_F(ProviderTest, ExistingRuntimeIsConfiguredRestartedAndProbed) {
  stubs_.FakeSystemctl({"docker", "containerd"}, {"docker"});
  // The stub succeeds for "info" alone, so a probe with another subcommand would fail the
  // installation.
  stubs_.Stub("docker", "[ \"$1\" = info ]");
  stubs_.Stub("ctr", "[ \"$1\" = version ]");
  auto p = Provider();
  ASSERT_TRUE(p->InstallDockerExisting());
  EXPECT_THAT(updates_->calls, ElementsAre("docker systemd overlay2 -"));
  // The first stop comes before the configuration is written, as the failing writer in the next
  // test shows. The reload then precedes the restart, which appears as a stop and a start.
  EXPECT_THAT(stubs_.Calls("systemctl"),
              ElementsAre("systemctl stop docker", "systemctl daemon-reload",
                          "systemctl stop docker", "systemctl start docker"));
  EXPECT_THAT(stubs_.Calls("docker"), ElementsAre("docker info"));
  EXPECT_TRUE(stubs_.Running("docker"));

  ASSERT_TRUE(p->InstallContainerdExisting());
  EXPECT_EQ(updates_->calls.back(), "containerd systemd overlay2 -");
  EXPECT_THAT(stubs_.Calls("ctr"), ElementsAre("ctr version"));

  // A runtime that does not answer fails the installation.
  stubs_.Stub("docker", "echo 'Cannot connect to the Docker daemon' >&2; exit 1");
  testutil::LogCapture logs(log::kWarn);
  auto probe = p->InstallDockerExisting();
  ASSERT_FALSE(probe);
  // The returned error carries just the exit status; what the program printed is found only in the
  // log.
  EXPECT_EQ(probe.error().text(), "exit status 1");
  EXPECT_THAT(logs.Text(),
              HasSubstr("Docker info call failed: Cannot connect to the Docker daemon"));
}

TEST_F(ProviderTest, ExistingRuntimeMissingFailsAtTheRestart) {
  // With no service known to the fake systemctl, starting docker ends with status 5, which must
  // come back unchanged as the result.
  stubs_.FakeSystemctl({}, {});
  stubs_.Stub("docker");
  testutil::LogCapture logs(log::kError);
  auto p = Provider();
  auto result = p->InstallDockerExisting();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "exit status 5");
  EXPECT_THAT(logs.Text(), HasSubstr("Cannot start Docker: exit status 5"));
  // The configuration was written; nothing probes a runtime that is not there.
  EXPECT_EQ(updates_->calls.size(), 1u);
  EXPECT_TRUE(stubs_.Calls("docker").empty());

  // A writer that fails stops before the reload.
  updates_->fail = Error("open /etc/containerd/nuvra.toml: read-only file system");
  // Forgets the docker attempt's calls, so that the list checked below belongs to the containerd
  // attempt alone.
  stubs_.ClearCalls();
  auto writer = p->InstallContainerdExisting();
  ASSERT_FALSE(writer);
  EXPECT_THAT(logs.Text(), HasSubstr("Cannot update containerd configuration: open "));
  EXPECT_THAT(stubs_.Calls("systemctl"), ElementsAre("systemctl stop containerd"));
}

TEST_F(ProviderTest, RuntimeSettingsCleanup) {
  stubs_.FakeSystemctl({}, {});
  Write("etc/systemd/system/docker.service.d/70-nuvra-override.conf", "[Service]\n");
  Write("etc/systemd/system/docker.service.d/other.conf", "[Service]\n");
  Write("etc/default/nuvra-docker", "X=1\n");
  Write("etc/containerd/nuvra.toml", "version = 2\n");
  auto p = Provider();
  // The clean-up methods are not part of the PlatformProvider interface, so the test has to reach
  // the common base.
  auto* base = dynamic_cast<LinuxPlatformProvider*>(p.get());
  base->cleanupNuvraDockerServiceConfiguration();
  base->cleanupNuvraDockerServiceConfiguration();  // nothing left is no failure
  EXPECT_FALSE(Exists("etc/systemd/system/docker.service.d/70-nuvra-override.conf"));
  EXPECT_FALSE(Exists("etc/default/nuvra-docker"));
  // The clean-up takes its own file out of the drop-in directory and leaves files of others there.
  EXPECT_TRUE(Exists("etc/systemd/system/docker.service.d/other.conf"));
  EXPECT_TRUE(Exists("etc/containerd/nuvra.toml"));
  base->cleanupNuvraContainerdServiceConfiguration();
  EXPECT_FALSE(Exists("etc/containerd/nuvra.toml"));
  // One reload for each of the three clean-ups, including the repeated one that found nothing to
  // remove.
  EXPECT_EQ(stubs_.Calls("systemctl daemon-reload").size(), 3u);
}

TEST_F(ProviderTest, DockerMajorVersion) {
  auto* base = dynamic_cast<LinuxPlatformProvider*>(Provider().release());
  // Takes over the ownership given up by release() above, now through the base type that has
  // getDockerMajorVersion.
  std::unique_ptr<LinuxPlatformProvider> p(base);
  stubs_.Stub("docker", "echo 19.03.12");
  // The version is cut at its dots as text: "19.03.12" gives "19" and "03", so the leading zero
  // stays.
  EXPECT_EQ(p->getDockerMajorVersion().value(), "docker19.03");
  stubs_.Stub("docker", "echo 'Cannot connect' >&2; exit 1");
  // The pipefail option matters here: without it the pipeline would report the status of awk,
  // which succeeds on empty input, and the failure of docker would be lost.
  EXPECT_EQ(p->getDockerMajorVersion().error().text(),
            "getDockerMajorVersion() failed: command 'set -o pipefail; docker version --format "
            "'{{.Server.Version}}' | awk -F. '{print \"docker\"$1\".\"$2}'' exited with error "
            "'exit status 1'. stdout: ''. stderr: 'Cannot connect'");
}

TEST(AugmentPackagesTest, FiltersAnywhereAndAppends) {
  // The pattern finds the "c" inside "bc" and drops it, while the added "c" stays because
  // additions are joined after the filtering.
  EXPECT_THAT(augmentPackages({"a", "bc"}, {"c"}, {"c"}), ElementsAre("a", "c"));
  testutil::LogCapture logs(log::kWarn);
  // "(" does not compile and is left out; "^g" still applies and removes git and gawk.
  EXPECT_THAT(augmentPackages({"curl", "git", "gawk"}, {"(", "^g"}, {}), ElementsAre("curl"));
  EXPECT_THAT(logs.Text(), HasSubstr("WARN: Invalid package exclude patterns: "));
  EXPECT_EQ(logs.Lines().size(), 1u);
  EXPECT_THAT(augmentPackages({}, {}, {}), ElementsAre());
}

TEST(HandleErrorfTest, StrictStopsOtherwiseReturnsTheMessage) {
  testutil::LogCapture logs(log::kDebug);
  // Without an error the result is empty and nothing is logged, so callers may pass any outcome
  // through.
  EXPECT_FALSE(handleErrorf(false, std::nullopt, "nothing %v", 1));
  EXPECT_EQ(logs.Text(), "");
  auto soft = handleErrorf(false, Error("boom"), "Error configuring network: %v", Error("boom"));
  ASSERT_TRUE(soft);
  EXPECT_EQ(soft->text(), "Error configuring network: boom");
  EXPECT_THAT(logs.Text(), HasSubstr("ERROR: "));
  EXPECT_THAT(logs.Text(), HasSubstr("Error configuring network: boom\n"));
  // The expected output is the error itself: "the cause" does not occur in the formatted message,
  // so matching it shows that the process ended with err.
  EXPECT_EXIT(handleErrorf(true, Error("the cause"), "Error updating packages: %v", "x"),
              ::testing::ExitedWithCode(2), "the cause");
}

}  // namespace
}  // namespace nuvra::setup
