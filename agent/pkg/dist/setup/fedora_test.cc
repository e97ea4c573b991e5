/*
 * Drives the yum and dnf provider against stubbed programs and checks the exact command lines it
 * issues, their order and the files it leaves behind. The fixture sets a release, stubs the
 * package managers and service tools and hands out one lazily built provider; a test then changes
 * the release or a stub, runs a setup step and reads the recorded calls back. Stubs are shell
 * snippets, so a step is made to fail through the exit status given for chosen arguments. Recorded
 * calls and the entries of updates_ pile up, so a test with several scenarios clears them in
 * between.
 */
#include "agent/pkg/dist/setup/fedora.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/pkg/dist/setup/test_util.h"

namespace nuvra::setup {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The options shared by the yum installs. It ends in a space, so expectations append the package
// names, or "--skip-broken " and then the names, directly.
constexpr const char* kYumInstall =
    "yum install -y --setopt=obsoletes=0 --enablerepo=* --setopt=*.skip_if_unavailable=true ";

// Starts from the Debian test platform and replaces the fields that tell the distributions apart;
// whatever is not set here keeps its Debian value. The revision and the release 8 flag are set
// together so that they cannot contradict each other.
system::Platform FedoraPlatform(const std::string& distro, bool rhel8) {
  system::Platform p = test::DebianPlatform();
  p.OsDistroBasedOn = "fedora";
  p.OsDistro = distro;
  p.OsPseudoname = "";
  p.OsRevision = rhel8 ? "8.4" : "7.9";
  p.OsRHeL8 = rhel8;
  return p;
}

// Holds at most one provider at a time, built for the platform that was set when it was first
// asked for.
class FedoraTest : public test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // Tests run as CentOS 7.9 unless they name another release.
    Release("CentOS", false);
    stubs_.Stub("yum");
    stubs_.Stub("yum-config-manager");
    stubs_.Stub("dnf");
    // The first list holds the installed services, the second the running ones. None runs at the
    // start, so a later Running("docker") shows that the code under test started it.
    stubs_.FakeSystemctl({"docker", "containerd", "chronyd"}, {});
    // Succeeds for "docker info" only; with another first argument the bracket test is false and
    // the stub exits 1.
    stubs_.Stub("docker", "[ \"$1\" = info ]");
    stubs_.Stub("ctr");
  }
  // The cached provider was built for the former platform, so it is dropped and the next Fedora()
  // builds one for the new release. References taken from Fedora() before this call dangle.
  void Release(const std::string& distro, bool rhel8) {
    system::SetHostPlatformForTesting(FedoraPlatform(distro, rhel8));
    provider_.reset();
  }
  // Building on first use lets a test change the platform or the configuration beforehand. The
  // cast to a reference throws std::bad_cast if the platform led to another kind of provider, so a
  // wrong choice fails the test.
  FedoraPlatformProvider& Fedora() {
    if (provider_ == nullptr) provider_ = Provider();
    return dynamic_cast<FedoraPlatformProvider&>(*provider_);
  }
  // The package-manager calls, in order.
  std::vector<std::string> Managers() {
    // The prefix "yum" also takes in yum-config-manager, so repository changes and installs stay
    // in one ordered list, while calls of docker or systemctl are left out.
    std::vector<std::string> out;
    for (const std::string& c : stubs_.Calls()) {
      if (c.starts_with("yum") || c.starts_with("dnf") || c.starts_with("amazon-linux-extras")) {
        out.push_back(c);
      }
    }
    return out;
  }

  std::unique_ptr<PlatformProvider> provider_;
};

// The base packages in the order they are passed. bridge-utils is not among them, because it is
// expected on release 7 only.
constexpr const char* kBase =
    "yum-utils ca-certificates conntrack-tools e2fsprogs ebtables ethtool iptables ipset kmod curl "
    "socat util-linux iptables-services device-mapper-persistent-data lvm2 net-tools nvme-cli "
    "chrony gawk libseccomp";

// Removal comes first, then the base list in a single command, then the optional packages one
// command each.
TEST_F(FedoraTest, StandardPackagesPerRelease) {
  // The name carries shell syntax: if it were pasted into a shell line, ${IFS} would turn into a
  // blank and touch would create the file "pwned". It must arrive at yum as one literal word
  // instead.
  config::Current()->SetMerge("nuvra^setup^packages^install",
                              Value(std::vector<std::string>{"x;touch${IFS}" + Path("pwned")}));
  // The first pattern is anchored and matches just "git"; the second matches a name that contains
  // "strongswan" anywhere. Neither shows up in the calls expected below.
  config::Current()->SetMerge("nuvra^setup^packages^exclude_regexp",
                              Value(std::vector<std::string>{"^git$", "strongswan"}));
  // The pattern "ntp*" must reach yum unexpanded, since yum matches it against package names.
  config::Current()->SetMerge("nuvra^setup^packages^remove",
                              Value(std::vector<std::string>{"firewalld", "ntp*"}));
  testutil::LogCapture logs(log::kInfo);
  ASSERT_TRUE(Fedora().InstallPackages(false));
  std::vector<std::string> expected = {
      "yum remove -y firewalld ntp*",
      std::string(kYumInstall) + kBase + " bridge-utils x;touch${IFS}" + Path("pwned")};
  // A command for each package keeps one that cannot be installed from holding back the others.
  // These eight calls carry --skip-broken although strict is false.
  for (const char* p : {"pciutils", "openssh-clients", "lsscsi", "glusterfs-fuse", "nfs-utils",
                        "iscsi-initiator-utils", "ceph-common", "cifs-utils"}) {
    expected.push_back(std::string(kYumInstall) + "--skip-broken " + p);
  }
  EXPECT_EQ(Managers(), expected);
  EXPECT_FALSE(Exists("pwned"));
  EXPECT_THAT(logs.Text(), HasSubstr("Installing packages: yum-utils ca-certificates"));

  // Release 8: no bridge-utils; strict adds --skip-broken to the base list
  // and its failure is the result.
  Release("Red Hat Enterprise Linux", true);
  // With an empty removal list no "yum remove" is issued at all, so the install is the first call
  // below.
  config::Current()->SetMerge("nuvra^setup^packages^install", Value(std::vector<std::string>{}));
  config::Current()->SetMerge("nuvra^setup^packages^remove", Value(std::vector<std::string>{}));
  stubs_.ClearCalls();
  // Fails when "kmod" is a whole word among the arguments; the blanks around $* let it match at
  // either end too. Only the base list has that word, so the optional installs still succeed.
  stubs_.Stub("yum", "case \" $* \" in *\" kmod \"*) exit 1 ;; esac");
  auto strict = Fedora().InstallPackages(true);
  ASSERT_FALSE(strict);
  // One call only: under strict the failed base install returns before the optional packages are
  // tried.
  EXPECT_THAT(Managers(), ElementsAre(std::string(kYumInstall) + "--skip-broken " + kBase));

  // Without strict the failure is a WARN and the optional packages follow.
  stubs_.ClearCalls();
  testutil::LogCapture warn(log::kWarn);
  ASSERT_TRUE(Fedora().InstallPackages(false));
  // One base install and the eight optional ones.
  EXPECT_EQ(Managers().size(), 9U);
  EXPECT_THAT(warn.Text(), HasSubstr("Error while installing packages: exit status 1"));
}

TEST_F(FedoraTest, PackageListsUpgradeAndUninstall) {
  ASSERT_TRUE(Fedora().UpdatePackages());
  ASSERT_TRUE(Fedora().UpgradePackages());
  Fedora().UninstallPackages();
  // The unfiltered call list is compared, so these steps run no other stubbed program either.
  EXPECT_THAT(stubs_.Calls(), ElementsAre("yum makecache fast -y", "yum upgrade -y",
                                          "yum remove -y docker*",
                                          "yum-config-manager --disable docker-ce.repo"));
  // A failing fast refresh falls back to the plain one.
  stubs_.ClearCalls();
  // Fails when the second argument is "fast". "yum makecache -y" has "-y" in that place and
  // passes.
  stubs_.Stub("yum", "[ \"$2\" != fast ]");
  ASSERT_TRUE(Fedora().UpdatePackages());
  EXPECT_THAT(Managers(), ElementsAre("yum makecache fast -y", "yum makecache -y"));
}

TEST_F(FedoraTest, AzureCertificateUpdateComesFirst) {
  // The cloud provider alone brings in the certificate update; the platform is still CentOS 7.9.
  LoadConfig("nuvra_cloud_provider:\n  type: azure\n");
  ASSERT_TRUE(Fedora().UpdatePackages());
  // The update turns off all repositories except those matching *microsoft*, and it has to precede
  // the refresh, which needs the new certificate to reach the RHUI repositories.
  EXPECT_THAT(Managers(),
              ElementsAre("yum update -y rhui-azure-* --disablerepo=* --enablerepo=*microsoft*",
                          "yum makecache fast -y"));

  // A certificate update that cannot finish ends the refresh.
  stubs_.ClearCalls();
  // Only "yum update" sleeps, for 5 seconds against the limit of 300 milliseconds set below; other
  // yum calls return at once.
  stubs_.Stub("yum", "[ \"$1\" = update ] && sleep 5; exit 0");
  exe::Context ctx;
  ctx.SetExecuteTimeout(Duration(300 * Duration::kMillisecond));
  // Built directly instead of through Fedora(), because the context with the short limit has to be
  // handed in.
  FedoraPlatformProvider slow(ctx, FedoraPlatform("CentOS", false), Host());
  testutil::LogCapture logs(log::kError);
  ASSERT_FALSE(slow.UpdatePackages());
  // No makecache follows the update that ran out of time.
  EXPECT_THAT(Managers(), ElementsAre(HasSubstr("yum update -y rhui-azure-*")));
  EXPECT_THAT(logs.Text(), HasSubstr("Faild to update yum certificate (package rhui-azure-*): '"));
}

TEST_F(FedoraTest, DockerOS) {
  // Left over from an earlier package; it must be gone after the installation.
  Write("etc/docker/daemon.json.rpmnew", "{}");
  ASSERT_TRUE(Fedora().InstallDockerOS());
  // The old packages go first, then the extras repositories are enabled, and only then is docker
  // installed from them.
  EXPECT_THAT(stubs_.Calls("yum"),
              ElementsAre("yum remove -y docker-engine docker-ce*",
                          "yum-config-manager --enable extras",
                          "yum-config-manager --enable *server-extras",
                          "yum-config-manager --enable *server-*-extras*",
                          "yum-config-manager --enable *server-extras-rpms",
                          std::string(kYumInstall) + "docker"));
  EXPECT_FALSE(Exists("etc/docker/daemon.json.rpmnew"));
  EXPECT_THAT(updates_->calls, ElementsAre("docker systemd overlay2 -"));
  EXPECT_TRUE(stubs_.Running("docker"));

  // A failing yum is the result outside Amazon Linux.
  stubs_.ClearCalls();
  // Only "install" fails, so the removal and the repository changes before it still pass.
  stubs_.Stub("yum", "[ \"$1\" != install ]");
  stubs_.Stub("amazon-linux-extras");
  EXPECT_FALSE(Fedora().InstallDockerOS());
  // The extras program is present here, yet it is not called: the distribution decides on the
  // fallback, not whether the program exists.
  EXPECT_THAT(stubs_.Calls("amazon"), IsEmpty());

  // Amazon Linux falls back to its extras.
  Release("Amazon Linux", false);
  // The failing yum stub stays in place, which is what leads to the fallback.
  stubs_.ClearCalls();
  updates_->calls.clear();
  ASSERT_TRUE(Fedora().InstallDockerOS());
  EXPECT_THAT(stubs_.Calls("amazon"), ElementsAre("amazon-linux-extras install -y docker"));
  EXPECT_THAT(updates_->calls, ElementsAre("docker systemd overlay2 -"));

  // Release 8 has no OS docker and runs nothing.
  Release("CentOS Linux", true);
  stubs_.ClearCalls();
  auto rhel8 = Fedora().InstallDockerOS();
  ASSERT_FALSE(rhel8);
  EXPECT_EQ(rhel8.error().text(), "No OS docker in RHeL 8 based distros");
  // The refusal comes before the removal step, so an existing docker is not uninstalled for
  // nothing.
  EXPECT_THAT(stubs_.Calls(), IsEmpty());

  // The message names releases 7 and 8 alike, and here too nothing is run.
  auto containerd = Fedora().InstallContainerdOS();
  ASSERT_FALSE(containerd);
  EXPECT_EQ(containerd.error().text(), "No OS containerd in RHeL 7/8 based distros");
  EXPECT_THAT(stubs_.Calls(), IsEmpty());
}

TEST_F(FedoraTest, CERuntimesOnRelease7) {
  Write("etc/docker/daemon.json.rpmnew", "{\"new\":1}");
  ASSERT_TRUE(Fedora().InstallDockerCE());
  // The version lock is deleted before the install, since a lock would hold docker-ce at the
  // locked version.
  EXPECT_THAT(Managers(),
              ElementsAre("yum remove -y docker docker-common docker-selinux docker-engine",
                          "yum-config-manager --enable extras",
                          "yum-config-manager --enable *server-extras",
                          "yum-config-manager --enable *server-extras-rpms",
                          "yum-config-manager --add-repo "
                          "https://download.docker.com/linux/centos/docker-ce.repo",
                          "yum versionlock delete docker-ce", std::string(kYumInstall) + "docker-ce"));
  // The package's configuration left beside it was removed before the
  // installation, so nothing replaces daemon.json.
  EXPECT_FALSE(Exists("etc/docker/daemon.json"));
  EXPECT_THAT(updates_->calls, ElementsAre("docker systemd overlay2 -"));

  // A daemon.json.rpmnew the installation leaves is moved over daemon.json.
  stubs_.Stub("yum", "[ \"$1\" = install ] && echo '{\"rpm\":1}' > '" +
                         Path("etc/docker/daemon.json.rpmnew") + "'; exit 0");
  // The old content makes the replacement visible. The yum stub writes the new file during
  // "install", after the clean-up of leftovers, so this one survives to be moved.
  Write("etc/docker/daemon.json", "{\"old\":1}");
  ASSERT_TRUE(Fedora().InstallDockerCE());
  EXPECT_EQ(Read("etc/docker/daemon.json"), "{\"rpm\":1}\n");
  EXPECT_FALSE(Exists("etc/docker/daemon.json.rpmnew"));

  stubs_.ClearCalls();
  updates_->calls.clear();
  // The provider built earlier in this test is still in use, so the option is read at the time of
  // the install. It takes away the yum-config-manager calls; removal, unlocking and install
  // remain.
  SetupOptions().SkipNonStandardPackageRepositories = true;
  ASSERT_TRUE(Fedora().InstallContainerdCE());
  EXPECT_THAT(Managers(), ElementsAre("yum remove -y docker docker-common docker-selinux "
                                      "docker-engine containerd.io",
                                      "yum versionlock delete docker-ce containerd.io",
                                      std::string(kYumInstall) + "containerd.io"));
  EXPECT_THAT(updates_->calls, ElementsAre("containerd systemd overlay2 -"));
}

TEST_F(FedoraTest, CERuntimesOnRelease8GoThroughDnf) {
  Release("CentOS Linux", true);
  ASSERT_TRUE(Fedora().InstallContainerdCE());
  // --nobest lets dnf settle for an older version when the newest cannot be installed, and
  // --allowerasing lets it remove packages that conflict.
  EXPECT_THAT(stubs_.Calls("dnf"),
              ElementsAre("dnf install containerd.io --nobest -y --allowerasing"));
  // yum still refreshes the metadata on release 8; only the install itself moves to dnf.
  EXPECT_THAT(Managers(), Not(testing::Contains(HasSubstr(kYumInstall))));
  EXPECT_THAT(Managers(), testing::Contains("yum makecache fast -y"));
  EXPECT_THAT(updates_->calls, ElementsAre("containerd systemd overlay2 -"));

  // A failing dnf fails the edition with its standard error, and the
  // runtime is not configured.
  updates_->calls.clear();
  stubs_.Stub("dnf", "echo 'Error: Problem: conflicting requests' >&2; exit 1");
  testutil::LogCapture logs(log::kError);
  using Install = Status (FedoraPlatformProvider::*)();
  // Both installs share one message text, so the containerd case expects "docker-ce" in it as
  // well. dnf's standard error follows the heading unchanged.
  for (Install install : {&FedoraPlatformProvider::InstallDockerCE,
                          &FedoraPlatformProvider::InstallContainerdCE}) {
    auto failed = (Fedora().*install)();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(),
              "Error installing docker-ce:\nError: Problem: conflicting requests\n");
  }
  EXPECT_THAT(updates_->calls, IsEmpty());
  EXPECT_THAT(logs.Text(), HasSubstr("Error installing docker-ce:"));

  // The enterprise edition is refused with an error that points to the custom choice.
  auto ee = Fedora().InstallDockerEE();
  ASSERT_FALSE(ee);
  EXPECT_EQ(ee.error().text(), "Docker EE is not supported out of the box yet, use 'custom'");
}

TEST_F(FedoraTest, NvidiaRepositoriesAndPackages) {
  // Answers whatever it is asked with a Docker version, which picks the matching runtime package
  // below.
  stubs_.Stub("docker", "echo 19.03.12");
  // The search offers builds for docker19.03.6 and docker19.03.12 and an unrelated name. With
  // Docker 19.03.12 running, the second build is the one expected in the install.
  stubs_.Stub("yum", R"([ "$1" = search ] && printf '%s\n' nvidia-container-runtime-3.1.4-1.docker19.03.6.x86_64 nvidia-container-runtime-3.4.0-1.docker19.03.12.x86_64 other; exit 0)");
  // The kernel release becomes the suffix of kernel-devel and kernel-headers, so that they fit the
  // running kernel.
  stubs_.Stub("uname", "echo 3.10.0-1160.el7.x86_64");
  // An output that names epel counts as the repository being enabled.
  stubs_.Stub("yum-config-manager", "echo 'repo id: epel'");
  ASSERT_TRUE(Fedora().InstallNvidia());
  EXPECT_EQ(Read("etc/yum.repos.d/cuda.repo"),
            "[cuda]\nname=cuda\n"
            "baseurl=https://developer.download.nvidia.com/compute/cuda/repos/rhel7/x86_64\n"
            "enabled=1\ngpgcheck=1\n"
            "gpgkey=https://developer.download.nvidia.com/compute/cuda/repos/rhel7/x86_64/"
            "7fa2af80.pub");
  EXPECT_EQ(Mode("etc/yum.repos.d/cuda.repo"), 0644U);
  EXPECT_EQ(Mode("etc/yum.repos.d"), 0755U);
  const std::string repo = Read("etc/yum.repos.d/nvidia-docker.repo");
  EXPECT_THAT(repo, testing::StartsWith(
                        "[libnvidia-container]\nname=libnvidia-container\n"
                        "baseurl=https://nvidia.github.io/libnvidia-container/centos7/x86_64\n"
                        "repo_gpgcheck=1\ngpgcheck=0\nenabled=1\n"
                        "gpgkey=https://nvidia.github.io/libnvidia-container/gpgkey\n"
                        "sslverify=1\nsslcacert=/etc/pki/tls/certs/ca-bundle.crt\n\n"
                        "[nvidia-container-runtime]\n"));
  // The file ends without a newline after its last setting.
  EXPECT_THAT(repo, testing::EndsWith("sslcacert=/etc/pki/tls/certs/ca-bundle.crt"));
  // EPEL is enabled already: no EPEL package.
  EXPECT_THAT(stubs_.Calls("yum install"),
              ElementsAre(std::string(kYumInstall) +
                          "cuda-drivers nvidia-container-runtime-3.4.0-1.docker19.03.12.x86_64 "
                          "kernel-devel-3.10.0-1160.el7.x86_64 "
                          "kernel-headers-3.10.0-1160.el7.x86_64"));

  // EPEL unknown and its package missing: the release package's address.
  stubs_.ClearCalls();
  stubs_.Stub("yum-config-manager", "exit 1");
  // Fails only for the whole word "epel-release". The address contains that text too, but after a
  // slash and before a hyphen, so the second attempt succeeds.
  stubs_.Stub("yum", "case \" $* \" in *\" epel-release \"*) exit 1 ;; esac");
  ASSERT_TRUE(Fedora().InstallNvidia());
  const auto installs = stubs_.Calls("yum install");
  // The EPEL package by name, the same by address, then the NVIDIA packages.
  ASSERT_EQ(installs.size(), 3U);
  EXPECT_EQ(installs[0], std::string(kYumInstall) + "epel-release");
  EXPECT_EQ(installs[1], std::string(kYumInstall) + kEpelReleasePackage);

  // Skipped repositories: no file, no EPEL.
  std::filesystem::remove_all(Path("etc/yum.repos.d"));
  stubs_.ClearCalls();
  SetupOptions().SkipNonStandardPackageRepositories = true;
  ASSERT_TRUE(Fedora().InstallNvidia());
  EXPECT_FALSE(Exists("etc/yum.repos.d"));
  EXPECT_THAT(stubs_.Calls("yum-config-manager"), IsEmpty());
  // Only the NVIDIA packages are installed; EPEL is not even looked up.
  EXPECT_EQ(stubs_.Calls("yum install").size(), 1U);
}

TEST_F(FedoraTest, PrepareImageAndTime) {
  // Both caches are filled although this is release 7, and both have to go.
  Write("var/cache/yum/x", "1");
  Write("var/cache/dnf/y", "1");
  ASSERT_TRUE(Fedora().PrepareImage());
  EXPECT_FALSE(Exists("var/cache/yum"));
  EXPECT_FALSE(Exists("var/cache/dnf"));
  // With GenerateName=yes the iSCSI service makes up a name at its start, so machines cloned from
  // the image do not share one.
  EXPECT_EQ(Read("etc/iscsi/initiatorname.iscsi"), "GenerateName=yes\n");
  EXPECT_THAT(Managers(), ElementsAre("yum clean all --enablerepo=*"));

  Write("etc/chrony.conf", "pool 2.pool.ntp.org iburst\n");
  Fedora().SetupTimeSync({"10.0.0.1"});
  // The server passed in has to end up in the existing file, and the daemon has to be running
  // afterwards.
  EXPECT_THAT(Read("etc/chrony.conf"), HasSubstr("10.0.0.1"));
  EXPECT_TRUE(stubs_.Running("chronyd"));
  EXPECT_TRUE(Fedora().SetupNetwork());
}

}  // namespace
}  // namespace nuvra::setup
