/*
 * Drives single steps of node setup in process: the edition loops, the package decisions, the
 * image pull and the NetworkManager restart. A test loads the settings its step reads, builds a
 * controller on a provider that only records calls, and calls the step directly. The results are
 * then compared with the provider's call list, the command lines the stub programs recorded and
 * the captured log. The stub record outlives a single step, so a test that runs several steps
 * clears it in between.
 */
#include "agent/pkg/dist/setup/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "agent/pkg/dist/setup/test_util.h"

namespace nuvra::setup {
namespace {

using test::HostTest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A provider that only records which installation was asked for; the
// names in failing fail.
class RecordingProvider final : public PlatformProvider {
 public:
  // The names are matched against the exact strings passed to call(), so a misspelt one makes
  // nothing fail.
  explicit RecordingProvider(std::set<std::string> failing) : failing_(std::move(failing)) {}

  // In call order, failed attempts included, so a test can compare the whole sequence an edition
  // loop tried.
  std::vector<std::string> calls;

  // Leaves no entry in calls, unlike the installation steps.
  void AssertRootUser() override {}
  Status DisableSwap() override { return call("DisableSwap"); }
  system::Platform& GetPlatform() override { return platform_; }
  Status InstallContainerdCE() override { return call("InstallContainerdCE"); }
  Status InstallContainerdExisting() override { return call("InstallContainerdExisting"); }
  Status InstallContainerdOS() override { return call("InstallContainerdOS"); }
  Status InstallDockerCE() override { return call("InstallDockerCE"); }
  Status InstallDockerEE() override { return call("InstallDockerEE"); }
  Status InstallDockerExisting() override { return call("InstallDockerExisting"); }
  Status InstallDockerOS() override { return call("InstallDockerOS"); }
  Status InstallNvidia() override { return call("InstallNvidia"); }
  // The argument is dropped, so the record does not tell a call with true from one with false.
  Status InstallPackages(bool) override { return call("InstallPackages"); }
  Status PrepareImage() override { return call("PrepareImage"); }
  Status SetupFiles() override { return call("SetupFiles"); }
  Status SetupNetwork() override { return call("SetupNetwork"); }
  // The interface returns nothing here, so naming this step in failing has no effect; the call is
  // recorded all the same.
  void SetupTimeSync(const std::vector<std::string>&) override { (void)call("SetupTimeSync"); }
  void UninstallPackages() override { (void)call("UninstallPackages"); }
  Status UpdatePackages() override { return call("UpdatePackages"); }
  Status UpgradePackages() override { return call("UpgradePackages"); }

 private:
  // Records before it decides on failure. With "InstallDockerExisting" in failing, the call
  // appears in calls and returns the error "InstallDockerExisting failed", the text the edition
  // loop's log line is expected to carry.
  Status call(const std::string& name) {
    calls.push_back(name);
    if (failing_.contains(name)) return std::unexpected(Error(name + " failed"));
    return OkStatus();
  }

  std::set<std::string> failing_;
  system::Platform platform_ = test::DebianPlatform();
};

class SetupTest : public HostTest {
 protected:
  // A controller on a provider that fails the named installations.
  Controller Make(std::set<std::string> failing = {}) {
    auto provider = std::make_unique<RecordingProvider>(std::move(failing));
    // Taken before the move below, which leaves the local pointer empty. The object itself stays
    // where it is when the controller is returned, so the address remains good.
    provider_ = provider.get();
    Controller c(exe::Context(), Host());
    c.setPlatformProvider(std::move(provider));
    return c;
  }
  // Owned by the controller that the last Make returned: valid only while that controller lives,
  // and replaced by the next Make.
  RecordingProvider* provider_ = nullptr;
};

TEST_F(SetupTest, EditionLoops) {
  struct Case {
    std::string name;
    std::string runtime;  // "docker" or "containerd"
    std::string order;
    std::set<std::string> failing;
    std::vector<std::string> calls;
    std::string error;                // "" when an edition installed
    std::vector<std::string> logged;  // lines that must appear
  };
  // In the first case "existing" fails and is logged, "os" installs, and "ce" and "custom" are not
  // tried. In the second, " bogus, ,ce " is split at its commas: "bogus" earns a warning, the
  // blank piece leads to no installation, and "ce" is recognised despite the space after it. A
  // list that runs out, or is empty from the start, gives the "no edition could be installed"
  // error.
  const std::vector<Case> cases = {
      {"existing fails, os installs",
       "docker",
       "existing,os,ce,custom",
       {"InstallDockerExisting"},
       {"InstallDockerExisting", "InstallDockerOS"},
       "",
       {"INFO: Installing docker - existing",
        "INFO: Installing docker - existing - failed: "
        "InstallDockerExisting failed",
        "INFO: Installing docker - OS default"}},
      {"unknown and empty pieces",
       "docker",
       " bogus, ,ce ",
       {},
       {"InstallDockerCE"},
       "",
       {"WARN: Unknown docker edition: \"bogus\"", "INFO: Installing docker - CE"}},
      {"ee of docker", "docker", "ee", {}, {"InstallDockerEE"}, "", {"Installing docker - EE"}},
      {"empty custom command",
       "docker",
       "custom",
       {},
       {},
       "Installing docker: no edition could be installed",
       {"ERROR: Installing docker - custom: no custom docker installation command in the "
        "configuration",
        "INFO: Installing docker - custom - failed: ",
        "ERROR: Installing docker: no edition could be installed"}},
      {"all fail",
       "containerd",
       "existing,os,ce",
       {"InstallContainerdExisting", "InstallContainerdOS", "InstallContainerdCE"},
       {"InstallContainerdExisting", "InstallContainerdOS", "InstallContainerdCE"},
       "Installing containerd: no edition could be installed",
       {"INFO: Installing containerd - OS default - failed: InstallContainerdOS failed",
        "INFO: Installing containerd - CE - failed: InstallContainerdCE failed"}},
      {"containerd has no ee",
       "containerd",
       "ee,existing",
       {},
       {"InstallContainerdExisting"},
       "",
       {"WARN: Unknown containerd edition: \"ee\"", "INFO: Installing containerd - existing"}},
      {"nothing configured",
       "containerd",
       "",
       {},
       {},
       "Installing containerd: no edition could be installed",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The order is written in double quotes because YAML would strip the outer spaces of a bare
    // value and read an empty one as null.
    LoadConfig("  setup:\n    " + c.runtime + ":\n      edition_fallback_order: \"" + c.order +
               "\"\n");
    Controller controller = Make(c.failing);
    // Starts after the configuration is loaded, so the text searched below is that of the
    // installation step alone.
    testutil::LogCapture logs;
    Status s = c.runtime == "docker" ? controller.installDocker() : controller.installContainerd();
    // An empty expected list demands that the provider was not asked at all, as with the custom
    // edition and the empty order.
    EXPECT_THAT(provider_->calls, ElementsAreArray(c.calls));
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().text();
    } else {
      // Ends the whole test rather than one case, because error() may be read only from a failed
      // status.
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), c.error);
    }
    for (const std::string& line : c.logged) EXPECT_THAT(logs.Text(), HasSubstr(line));
  }
}

TEST_F(SetupTest, CustomEditionRunsTheUsersCommand) {
  // Exits 1 when its first argument is "fail" and 0 otherwise, so one program serves as both the
  // working and the broken custom command.
  stubs_.Stub("install-runtime", R"([ "$1" = fail ] && exit 1; exit 0)");
  LoadConfig(
      "  setup:\n"
      "    containerd:\n"
      "      edition_fallback_order: custom,os\n"
      "      custom:\n"
      "        cmd: [install-runtime, fail]\n"
      "    docker:\n"
      "      edition_fallback_order: custom,os\n"
      "      custom:\n"
      "        cmd: [install-runtime, \"a b\"]\n");
  Controller controller = Make();
  EXPECT_TRUE(controller.installDocker());
  EXPECT_THAT(provider_->calls, IsEmpty()) << "the custom command is the whole installation";
  // The record joins arguments with spaces, so the single argument "a b" reads like two.
  EXPECT_THAT(stubs_.Calls(), ElementsAre("install-runtime a b"));

  stubs_.ClearCalls();
  EXPECT_TRUE(controller.installContainerd());
  EXPECT_THAT(stubs_.Calls(), ElementsAre("install-runtime fail"));
  // The failed custom command sends the loop on to "os". This is the provider's only entry, since
  // the docker run before it added none.
  EXPECT_THAT(provider_->calls, ElementsAre("InstallContainerdOS"));
}

TEST_F(SetupTest, PackageDecisions) {
  struct Case {
    std::string upgrade;
    bool skipInstall;
    bool prepareImage;
    bool wantUpgrade;
    bool wantInstall;
  };
  // In these rows "auto" upgrades only when an image is being prepared, "upgrade" does so without
  // that, and "skip" does not even with it. The value is case-sensitive: "Upgrade" does not
  // upgrade. Installing depends on skip_install alone, whatever the other two say.
  for (const Case& c : std::vector<Case>{{"auto", false, false, false, true},
                                         {"auto", true, true, true, false},
                                         {"auto", true, false, false, false},
                                         {"skip", false, true, false, true},
                                         {"upgrade", false, false, true, true},
                                         {"Upgrade", false, false, false, true}}) {
    SCOPED_TRACE(c.upgrade + (c.prepareImage ? " prepare-image" : ""));
    LoadConfig("  setup:\n    packages:\n      upgrade: " + c.upgrade +
               "\n      skip_install: " + (c.skipInstall ? "true" : "false") + "\n");
    // These options are process-wide, so each row sets the value, false included; otherwise the
    // second row's true would carry over into the third.
    SetupOptions().PrepareImage = c.prepareImage;
    Controller controller = Make();
    EXPECT_EQ(controller.needPackageUpgrade(), c.wantUpgrade);
    EXPECT_EQ(controller.needPackageInstall(), c.wantInstall);
  }
}

// The image map holds the built-in images (all from registries whose names
// end in ".io", excluded here) and three of the test's own, one of them
// excluded by a match in the middle.
constexpr const char* kImages =
    "  docker_image:\n"
    "    aaa: \"reg.example/first:1\"\n"
    "    bbb: \"reg.example/mirror-of-docker.io/skipped:1\"\n"
    "    ccc: \"reg.example/bad:1\"\n"
    "  setup:\n"
    "    docker_images:\n"
    "      exclude_regexp: [\"\\\\.io/\", \"(\"]\n"
    "      additional: [\"reg.example/bad-extra:2\", \"\", \"reg.example/extra:2\"]\n";

TEST_F(SetupTest, PullThroughDockerRetriesAndSkipsUnlessStrict) {
  // In "docker pull IMAGE" the image is the second argument. Both bad:1 and bad-extra:2 match and
  // fail; for other images no branch runs and the stub succeeds.
  stubs_.Stub("docker", R"(case "$2" in *bad*) echo "pull failed" >&2; exit 1 ;; esac)");
  stubs_.Stub("ctr");
  LoadConfig(kImages);
  system::ForceContainerRuntime(&system::DockerRuntime());
  Controller controller = Make();

  testutil::LogCapture logs;
  EXPECT_TRUE(controller.pullKubernetesImages(false));
  // A good image is pulled once and a failing one three times, after which the pull moves on. The
  // mirror image is missing because the pattern matches ".io/" inside "docker.io/", and the empty
  // additional entry produces no command. The mapped images come first, then the additional ones.
  EXPECT_THAT(
      stubs_.Calls(),
      ElementsAre("docker pull reg.example/first:1", "docker pull reg.example/bad:1",
                  "docker pull reg.example/bad:1", "docker pull reg.example/bad:1",
                  "docker pull reg.example/bad-extra:2", "docker pull reg.example/bad-extra:2",
                  "docker pull reg.example/bad-extra:2", "docker pull reg.example/extra:2"));
  // The lone "(" is not a valid expression. It only causes this warning, and the valid pattern
  // beside it still applies, as the list above shows.
  EXPECT_THAT(logs.Text(), HasSubstr("WARN: Pull image exclude regexp parsing error(s): "));
  EXPECT_THAT(logs.Text(), HasSubstr("INFO: Pulling image reg.example/bad:1 failed, will re-try"));
  EXPECT_THAT(logs.Text(), HasSubstr("ERROR: Pulling image reg.example/bad:1 failed"));

  // Strict: the first image that cannot be had ends the pull with the
  // command's error.
  stubs_.ClearCalls();
  // The three attempts are still made for bad:1, but neither additional image is reached
  // afterwards.
  Status strict = controller.pullKubernetesImages(true);
  ASSERT_FALSE(strict);
  EXPECT_THAT(strict.error().text(), HasSubstr("exit status 1"));
  EXPECT_THAT(stubs_.Calls(),
              ElementsAre("docker pull reg.example/first:1", "docker pull reg.example/bad:1",
                          "docker pull reg.example/bad:1", "docker pull reg.example/bad:1"));
}

TEST_F(SetupTest, PullOnContainerdNodeGoesToItsKubernetesNamespace) {
  stubs_.Stub("docker");
  // Succeeds for every image, the "bad" ones too, so each is pulled once and the strict pull below
  // passes.
  stubs_.Stub("ctr");
  LoadConfig(kImages);
  system::ForceContainerRuntime(&system::ContainerdRuntime());
  Controller controller = Make();
  EXPECT_TRUE(controller.pullKubernetesImages(true));
  EXPECT_THAT(stubs_.Calls("docker"), IsEmpty());
  // containerd keeps images apart by namespace, and Kubernetes looks in k8s.io; an image pulled
  // into another namespace would not be found by the kubelet.
  EXPECT_THAT(stubs_.Calls(),
              ElementsAre("ctr --namespace k8s.io image pull reg.example/first:1",
                          "ctr --namespace k8s.io image pull reg.example/bad:1",
                          "ctr --namespace k8s.io image pull reg.example/bad-extra:2",
                          "ctr --namespace k8s.io image pull reg.example/extra:2"));
}

TEST_F(SetupTest, RestartNetworkManagerOnlyWhereItRuns) {
  struct Case {
    std::string name;
    std::vector<std::string> installed, running;
    bool restarted;
    std::string logged;
  };
  // All three states count as success; only the running service is restarted, and only the stopped
  // one has a log line to look for.
  for (const Case& c : std::vector<Case>{
           {"not installed", {}, {}, false, ""},
           {"stopped", {"NetworkManager"}, {}, false, "INFO: NetworkManager is not running err: "},
           {"running", {"NetworkManager"}, {"NetworkManager"}, true, ""}}) {
    SCOPED_TRACE(c.name);
    // Without this, a restart recorded in one row would still be counted in the next.
    stubs_.ClearCalls();
    stubs_.FakeSystemctl(c.installed, c.running);
    Controller controller = Make();
    testutil::LogCapture logs;
    EXPECT_TRUE(controller.restartNetworkManager());
    EXPECT_EQ(!stubs_.Calls("systemctl restart NetworkManager").empty(), c.restarted);
    if (!c.logged.empty()) {
      EXPECT_THAT(logs.Text(), HasSubstr(c.logged));
    }
  }

  // A service manager that cannot be asked.
  stubs_.Stub("systemctl", "exit 0");
  // Placed after the loop because the stub stays in force and would disturb the rows above.
  // systemctl now exits 0 without output while wc fails, and the step has to return an error
  // instead of treating the service as not installed, which would pass as success.
  stubs_.Stub("wc", "exit 1");
  Controller controller = Make();
  Status s = controller.restartNetworkManager();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text(), HasSubstr("unable to get information about NetworkManager: "));
}

}  // namespace
}  // namespace nuvra::setup
