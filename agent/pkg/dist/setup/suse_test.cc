/*
 * Checks the SUSE provider against a temporary host root and stub programs, comparing the exact
 * command lines it issues, the files it leaves and the warnings it logs. The fixture makes the
 * host look like SLES, fakes zypper and systemctl, and obtains the provider through the same
 * factory as other code. Stubs append to one call log that lasts for the whole test, so cases with
 * several phases clear it between them or expect the earlier calls too.
 */
#include "agent/pkg/dist/setup/suse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/pkg/dist/setup/test_util.h"

namespace nuvra::setup {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The stub logs its arguments joined by single spaces, so the trailing space lets a test append
// the package names directly.
constexpr const char* kDryRun = "zypper -n install --name --no-recommends --dry-run ";
constexpr const char* kInstall = "zypper -n install --name --no-recommends ";

// Runs each test on a simulated SLES 15.4 host with the time services already running, so that a
// test can see them being stopped.
class SuseTest : public test::HostTest {
 protected:
  void SetUp() override {
    // Has to come first: the base sets a Debian platform, which would overwrite the SUSE one set
    // below.
    HostTest::SetUp();
    system::Platform p = test::DebianPlatform();
    p.OsDistroBasedOn = "suse";
    p.OsDistro = "SLES";
    p.OsPseudoname = "";
    p.OsRevision = "15.4";
    system::SetHostPlatformForTesting(p);
    stubs_.Stub("zypper");
    // The first list holds the installed units, the second the running ones. Starting or
    // restarting a unit outside the first list fails.
    stubs_.FakeSystemctl({"docker", "containerd", "chronyd", "systemd-timesyncd", "ntpd", "network"},
                         {"ntpd", "chronyd", "systemd-timesyncd"});
    // Succeeds for "docker info" and fails for any other subcommand.
    stubs_.Stub("docker", "[ \"$1\" = info ]");
    stubs_.Stub("ctr");
  }
  SusePlatformProvider& Suse() {
    // Created on first use, so a test can change the configuration and stubs beforehand. The cast
    // to a reference throws if the factory chose a different provider, which also checks the
    // selection by platform.
    if (provider_ == nullptr) provider_ = Provider();
    return dynamic_cast<SusePlatformProvider&>(*provider_);
  }
  // zypper whose dry runs report the given names as not found.
  void ZypperMissing(const std::string& names) {
    // The spaces around the list and around $a make the match whole-word: with "nosuch" missing,
    // "such" is not reported. Only a dry run reports names and exits with 104; a real install
    // succeeds.
    stubs_.Stub("zypper", "missing=' " + names + " '\n" + R"(rc=0
case " $* " in *" --dry-run "*)
  for a in "$@"; do
    case "$missing" in *" $a "*) echo "Package '$a' not found." >&2; rc=104 ;; esac
  done ;;
esac
exit $rc)");
  }
  std::vector<std::string> Zypper() { return stubs_.Calls("zypper"); }

  std::unique_ptr<PlatformProvider> provider_;
};

TEST_F(SuseTest, InstallDropsWhatTheDryRunCannotFind) {
  // Uneven spacing and a trailing line without a match must not disturb the names or their order.
  EXPECT_THAT(zypperMissingPackages("Package 'a' not found.\nPackage  'b-1'   not found.\nx"),
              ElementsAre("a", "b-1"));
  ZypperMissing("nosuch");
  testutil::LogCapture logs(log::kInfo);
  ASSERT_TRUE(Suse().installPackage(false, {"curl", "nosuch", "git"}));
  EXPECT_THAT(Zypper(), ElementsAre(std::string(kDryRun) + "curl nosuch git",
                                    std::string(kInstall) + "curl git"));
  EXPECT_THAT(logs.Text(), HasSubstr("The fallowing packages are missing and will not be "
                                     "installed: [nosuch]"));
  EXPECT_THAT(logs.Text(), HasSubstr("Installing packages [curl git]"));

  stubs_.ClearCalls();
  // With its only name dropped, the call succeeds and no install follows the dry run.
  ASSERT_TRUE(Suse().installPackage(false, {"nosuch"}));
  EXPECT_THAT(Zypper(), ElementsAre(std::string(kDryRun) + "nosuch"));

  // Strict: no dry run.
  stubs_.ClearCalls();
  ASSERT_TRUE(Suse().installPackage(true, {"curl"}));
  EXPECT_THAT(Zypper(), ElementsAre(std::string(kInstall) + "curl"));

  // No names: nothing logged, nothing run.
  stubs_.ClearCalls();
  testutil::LogCapture quiet(log::kDebug);
  ASSERT_TRUE(Suse().removePackage({}));
  EXPECT_THAT(Zypper(), IsEmpty());
  EXPECT_EQ(quiet.Text(), "");
}

TEST_F(SuseTest, StandardPackages) {
  // Patterns without anchors match inside a name: "ceph" takes out ceph-common, while "^git$"
  // matches git alone.
  config::Current()->SetMerge("nuvra^setup^packages^exclude_regexp",
                              Value(std::vector<std::string>{"^git$", "strongswan", "ceph"}));
  config::Current()->SetMerge("nuvra^setup^packages^remove",
                              Value(std::vector<std::string>{"ntp"}));
  // The configured name is a shell command substitution. It must reach zypper as plain text; if a
  // shell evaluated it, the file p would appear.
  config::Current()->SetMerge("nuvra^setup^packages^install",
                              Value(std::vector<std::string>{"$(touch " + Path("p") + ")"}));
  ASSERT_TRUE(Suse().InstallPackages(false));
  const std::string base =
      "bridge-utils ca-certificates e2fsprogs ebtables ethtool iptables ipset kmod curl socat "
      "util-linux nvme-cli gawk $(touch " +
      Path("p") + ")";
  // The order matters: the removal, one dry run and one install for the base set, then a separate
  // install for each optional package without a dry run.
  std::vector<std::string> expected = {"zypper -n remove --name ntp",
                                       std::string(kDryRun) + base,
                                       std::string(kInstall) + base};
  for (const char* p :
       {"openssh", "lsscsi", "glusterfs-client", "nfs-common", "open-iscsi", "cifs-utils"}) {
    expected.push_back(std::string(kInstall) + p);
  }
  EXPECT_EQ(Zypper(), expected);
  EXPECT_FALSE(Exists("p"));

  stubs_.ClearCalls();
  ASSERT_TRUE(Suse().UpdatePackages());
  ASSERT_TRUE(Suse().UpgradePackages());
  Suse().UninstallPackages();
  EXPECT_THAT(Zypper(), ElementsAre("zypper -n refresh", "zypper -n update",
                                    "zypper -n remove --name docker"));
}

TEST_F(SuseTest, OnlyTheDistributionRuntimes) {
  // runc is among the packages removed first, so configuring it as an addition shows that the
  // removal precedes the install.
  config::Current()->SetMerge("nuvra^setup^containerd^os^install",
                              Value(std::vector<std::string>{"runc"}));
  ASSERT_TRUE(Suse().InstallDockerOS());
  ASSERT_TRUE(Suse().InstallContainerdOS());
  EXPECT_THAT(Zypper(), ElementsAre("zypper -n remove --name docker docker-engine runc",
                                    std::string(kDryRun) + "docker", std::string(kInstall) + "docker",
                                    "zypper -n remove --name docker docker-engine runc",
                                    std::string(kDryRun) + "containerd runc",
                                    std::string(kInstall) + "containerd runc"));
  // The fields are runtime, cgroup driver, storage driver and nvidia, where "-" means off. The
  // recorder notes them instead of writing the runtime's files.
  EXPECT_THAT(updates_->calls,
              ElementsAre("docker systemd overlay2 -", "containerd systemd overlay2 -"));

  stubs_.ClearCalls();
  testutil::LogCapture logs(log::kError);
  using Install = Status (SusePlatformProvider::*)();
  // InstallContainerdCE shares the Docker CE message, hence the repeated text. Each refusal must
  // be both returned and logged.
  for (auto [install, text] : std::vector<std::pair<Install, std::string>>{
           {&SusePlatformProvider::InstallDockerCE,
            "Docker CE is not supported out of the box yet, use 'custom'"},
           {&SusePlatformProvider::InstallContainerdCE,
            "Docker CE is not supported out of the box yet, use 'custom'"},
           {&SusePlatformProvider::InstallDockerEE,
            "Docker EE is not supported out of the box yet, use 'custom'"},
           {&SusePlatformProvider::InstallNvidia,
            "NVIDIA Driver is not supported out of the box yet"}}) {
    auto s = (Suse().*install)();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), text);
    EXPECT_THAT(logs.Text(), HasSubstr(text));
  }
  // The refusals come before any command: not one stub was started.
  EXPECT_THAT(stubs_.Calls(), IsEmpty());
}

TEST_F(SuseTest, TimeServiceByTheFilePresent) {
  // Both files: chrony.
  Write("etc/chrony.conf", "pool 2.pool.ntp.org iburst\n");
  Write("etc/systemd/timesyncd.conf", "[Time]\n");
  Suse().SetupTimeSync({"10.1.1.1"});
  // A superset check, so other systemctl calls and their order are left open. chronyd is disabled
  // with the rest and then enabled again.
  EXPECT_THAT(stubs_.Calls("systemctl"),
              testing::IsSupersetOf({"systemctl stop ntpd", "systemctl disable chronyd",
                                     "systemctl enable chronyd", "systemctl start chronyd"}));
  EXPECT_THAT(Read("etc/chrony.conf"), HasSubstr("10.1.1.1"));
  EXPECT_TRUE(stubs_.Running("chronyd"));
  EXPECT_FALSE(stubs_.Running("systemd-timesyncd"));
  EXPECT_FALSE(stubs_.Running("ntpd"));

  // Only timesyncd; a configuration failure is logged without its cause
  // and the service still starts.
  std::filesystem::remove(Path("etc/chrony.conf"));
  std::filesystem::remove(Path("etc/systemd/timesyncd.conf"));
  // A directory in the file's place passes the existence check but cannot be written as a file,
  // which forces the configuration step to fail.
  std::filesystem::create_directories(Path("etc/systemd/timesyncd.conf"));
  testutil::LogCapture logs(log::kWarn);
  Suse().SetupTimeSync({"10.1.1.1"});
  // The newline right after "service" proves that no cause was appended.
  EXPECT_THAT(logs.Text(), HasSubstr("Cannot configure systemd-timesyncd service\n"));
  EXPECT_TRUE(stubs_.Running("systemd-timesyncd"));
  // The first phase left chronyd running, so this shows that a later call stops it when the choice
  // changes.
  EXPECT_FALSE(stubs_.Running("chronyd"));

  // Neither: all stopped, one WARN.
  std::filesystem::remove(Path("etc/systemd/timesyncd.conf"));
  testutil::LogCapture none(log::kWarn);
  Suse().SetupTimeSync({});
  EXPECT_THAT(none.Text(), HasSubstr("SetupTimeSync failed: neither systemd-timesyncd nor "
                                     "chronyd is presented in the system"));
  // timesyncd was still running from the phase before; the services are stopped even when none is
  // chosen afterwards.
  for (const char* s : {"ntpd", "chronyd", "systemd-timesyncd"}) EXPECT_FALSE(stubs_.Running(s));
}

TEST_F(SuseTest, NetworkLeftToTheNode) {
  // eth0 has indentation and spaces around the equals sign, which the pattern must accept; eth1
  // already says no and must stay as it is.
  Write("etc/sysconfig/network/ifcfg-eth0",
        "BOOTPROTO='dhcp'\n  CLOUD_NETCONFIG_MANAGE = 'yes'  # keep\nSTARTMODE='auto'\n");
  Write("etc/sysconfig/network/ifcfg-eth1", "CLOUD_NETCONFIG_MANAGE='no'\n");
  ASSERT_TRUE(Suse().SetupNetwork());
  EXPECT_EQ(Read("etc/sysconfig/network/ifcfg-eth0"),
            "BOOTPROTO='dhcp'\nCLOUD_NETCONFIG_MANAGE='no'# keep\nSTARTMODE='auto'\n");
  EXPECT_EQ(Read("etc/sysconfig/network/ifcfg-eth1"), "CLOUD_NETCONFIG_MANAGE='no'\n");
  EXPECT_THAT(stubs_.Calls("systemctl restart"), ElementsAre("systemctl restart network"));

  // No such files: the network still restarts; a failing restart is the
  // result.
  std::filesystem::remove_all(Path("etc/sysconfig"));
  // With no unit installed, the fake restart exits with 5. The call log is not cleared, so the
  // check below sees the restarts of both phases.
  stubs_.FakeSystemctl({}, {});
  EXPECT_FALSE(Suse().SetupNetwork());
  EXPECT_THAT(stubs_.Calls("systemctl restart"),
              ElementsAre("systemctl restart network", "systemctl restart network"));
}

TEST_F(SuseTest, PrepareImage) {
  Write("var/cache/zypp/raw/x", "1");
  ASSERT_TRUE(Suse().PrepareImage());
  // The contents are gone, nested ones included, but the cache directory itself remains.
  EXPECT_FALSE(Exists("var/cache/zypp/raw"));
  EXPECT_TRUE(Exists("var/cache/zypp"));
  EXPECT_EQ(Read("etc/iscsi/initiatorname.iscsi"), "GenerateName=yes\n");
  // The rm of the cleaning script is a linked real tool, not a stub, so it leaves no entry in the
  // call log.
  EXPECT_THAT(Zypper(), ElementsAre("zypper -n clean -a"));
}

}  // namespace
}  // namespace nuvra::setup
