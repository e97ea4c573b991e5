#include "agent/pkg/dist/uninstall/uninstall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include "agent/pkg/dist/deactivate/deactivate.h"
#include "agent/pkg/dist/setup/test_util.h"
#include "testing/testutil/mount_namespace.h"

namespace nuvra::uninstall {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A node's files below a temporary root, a configuration naming host paths
// (the root is put before them), and stub programs for everything run.
class UninstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() + "/root";
    system::SetHostPlatformForTesting(setup::test::DebianPlatform());
    system::ForceContainerRuntime(&system::DockerRuntime());
    stubs_.FakeSystemctl({"nuvra", "nuvra-kubelet", "docker", "containerd", "nuvra-seeder"},
                         {"nuvra", "nuvra-kubelet", "docker", "containerd", "nuvra-seeder"});
    stubs_.Stub("docker");
    stubs_.Stub("ctr", "[ \"$3 $4\" = \"containers ls\" ] && echo c1; exit 0");
    for (const char* f :
         {"etc/systemd/system/nuvra.service", "etc/systemd/system/nuvra-kubelet.service",
          "etc/systemd/system/docker.service.d/70-nuvra-override.conf",
          "etc/sysctl.d/70-nuvra-settings.conf", "etc/init/nuvra.conf",
          "opt/nuvra/bin/nuvra", "opt/nuvra/bin/kubelet", "opt/nuvra/bin/seeder",
          "opt/nuvra/var/lib/x", "opt/nuvra/tmp/y", "etc/nuvra/daemon.yaml",
          "etc/nuvra/seeder.yaml", "etc/kubernetes/manifests/a.yaml", "srv/kubernetes/ca.key",
          "mnt/master-pd/member/wal", "var/lib/nuvra/state", "var/lib/kubelet/pods/p",
          "var/lib/other/keep", "etc/hostname", "keep"}) {
      Write(f, "x");
    }
  }
  void TearDown() override {
    system::SetHostPlatformForTesting(std::nullopt);
    system::ForceContainerRuntime(nullptr);
    config::SetCurrent(nullptr);
  }
  void LoadConfig(const std::string& fixed) {
    const std::string file = tmp_.path() + "/daemon.yaml";
    testutil::WriteFile(file, "nuvra:\n  fixed:\n" + fixed);
    auto& flags = flags_.emplace_back(std::make_unique<cli::FlagSet>());
    flags->String("config", "c", "", "configuration file");
    ASSERT_TRUE(flags->Lookup("config")->Set(file));
    auto loaded = config::LoadConfigFull("daemon", false, flags->View(), {});
    ASSERT_TRUE(loaded) << loaded.error().text();
  }
  HostAccess Host() const { return HostAccess{.root = root_}; }
  std::string Path(const std::string& p) const { return root_ + "/" + p; }
  bool Exists(const std::string& p) const { return std::filesystem::exists(Path(p)); }
  void Write(const std::string& p, const std::string& content) const {
    testutil::WriteFile(Path(p), content);
  }

  testutil::TempDir tmp_{"nuvra-uninstall"};
  std::string root_;
  setup::test::StubPath stubs_;
  std::vector<std::unique_ptr<cli::FlagSet>> flags_;
};

TEST_F(UninstallTest, RemovesTheNodesFilesAndKeepsItsData) {
  LoadConfig("");
  testutil::LogCapture logs(log::kInfo);
  Controller(exe::Context(), Host()).MustUninstall();
  for (const char* gone :
       {"etc/systemd/system/nuvra.service", "etc/systemd/system/docker.service.d/70-nuvra-override.conf",
        "etc/sysctl.d/70-nuvra-settings.conf", "opt/nuvra/bin/nuvra", "opt/nuvra/bin/kubelet",
        "opt/nuvra/var/lib", "opt/nuvra/tmp", "etc/nuvra", "etc/kubernetes", "srv/kubernetes",
        "mnt/master-pd"}) {
    EXPECT_FALSE(Exists(gone)) << gone;
  }
  for (const char* kept : {"opt/nuvra/bin/seeder", "var/lib/nuvra/state", "var/lib/kubelet/pods/p",
                           "etc/init/nuvra.conf", "etc/hostname"}) {
    EXPECT_TRUE(Exists(kept)) << kept;
  }
  for (const char* s : {"nuvra", "nuvra-kubelet", "docker"}) EXPECT_FALSE(stubs_.Running(s)) << s;
  EXPECT_TRUE(stubs_.Running("containerd"));
  EXPECT_THAT(stubs_.Calls("docker"), ElementsAre("docker ps -a -q", "docker rm -f "));
  EXPECT_THAT(stubs_.Calls("systemctl"), Contains("systemctl disable docker"));
  EXPECT_THAT(logs.Text(), Not(HasSubstr("remove dir:")));
  // Packages stay.
  EXPECT_THAT(stubs_.Calls("apt-get"), IsEmpty());
}

TEST_F(UninstallTest, ContainerdNodeCleansContainerdNotDocker) {
  LoadConfig("");
  system::ForceContainerRuntime(&system::ContainerdRuntime());
  deactivate::Controller(exe::Context(), true, Host()).MustDeactivate();
  EXPECT_THAT(stubs_.Calls("ctr"),
              ElementsAre("ctr -n k8s.io containers ls -q", "ctr -n k8s.io tasks kill -s SIGKILL c1",
                          "ctr -n k8s.io tasks delete -f c1", "ctr -n k8s.io containers delete c1"));
  EXPECT_THAT(stubs_.Calls("docker"), IsEmpty());
  EXPECT_FALSE(stubs_.Running("containerd"));
  EXPECT_TRUE(stubs_.Running("docker"));
}

TEST_F(UninstallTest, DeactivateKeepsDataUnlessAsked) {
  LoadConfig("");
  deactivate::Controller(exe::Context(), false, Host()).MustDeactivate();
  for (const char* s : {"nuvra", "nuvra-kubelet", "docker"}) EXPECT_FALSE(stubs_.Running(s)) << s;
  EXPECT_THAT(stubs_.Calls("docker"), IsEmpty());
  for (const char* kept : {"etc/nuvra/daemon.yaml", "mnt/master-pd/member/wal",
                           "var/lib/nuvra/state", "opt/nuvra/bin/nuvra"}) {
    EXPECT_TRUE(Exists(kept)) << kept;
  }

  deactivate::Controller(exe::Context(), true, Host()).MustDeactivate();
  for (const char* gone : {"etc/nuvra", "mnt/master-pd", "var/lib/nuvra"}) {
    EXPECT_FALSE(Exists(gone)) << gone;
  }
  EXPECT_TRUE(Exists("var/lib/other/keep"));
  EXPECT_TRUE(Exists("opt/nuvra/bin/nuvra"));
  // The containers go after the agent stops and before docker stops.
  const auto calls = stubs_.Calls();
  const auto at = [&](const std::string& c) {
    return std::find(calls.begin(), calls.end(), c) - calls.begin();
  };
  EXPECT_LT(at("systemctl stop nuvra-kubelet"), at("docker rm -f "));
  EXPECT_LT(at("docker rm -f "), at("systemctl stop docker"));
}

TEST_F(UninstallTest, SystemDirectoriesInTheConfigurationAreNeverRemoved) {
  LoadConfig(
      "    nuvra_dir: /\n"
      "    nuvra_config_dir: /etc\n"
      "    var_lib_dir: /var/lib/..\n"
      "    cluster_config_dir: ''\n"
      "    safe_config_dir: relative/dir\n");
  Write("bin/kubelet", "x");
  Write("etc/passwd", "x");
  testutil::LogCapture logs(log::kWarn);
  Controller(exe::Context(), Host()).MustUninstall();
  deactivate::Controller(exe::Context(), true, Host()).MustDeactivate();
  for (const char* kept : {"bin/kubelet", "etc/passwd", "etc/hostname", "keep",
                           "var/lib/other/keep", "var/lib/nuvra/state"}) {
    EXPECT_TRUE(Exists(kept)) << kept;
  }
  EXPECT_THAT(logs.Text(), HasSubstr("remove dir: /bin/kubelet\n       refusing to remove /"));
  EXPECT_THAT(logs.Text(),
              HasSubstr("remove dir: /etc\n       refusing to remove the system directory /etc"));
  EXPECT_THAT(logs.Text(), HasSubstr("refusing to remove the relative path relative/dir"));

  for (const auto& [path, base, unsafe] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"/var/lib/nuvra", "", false},
           {"/var/lib", "", true},
           {"/var/lib/", "", true},
           {"/usr/local/bin", "", true},
           {"/opt", "", true},
           {"/opt/nuvra/bin/../../../etc", "/opt/nuvra", true},
           {"/opt/nuvra/bin/kubelet", "/opt/nuvra", false},
           {"/opt/nuvra2", "/opt/nuvra", true},
           {"", "", true}}) {
    EXPECT_EQ(!unsafeToRemove(path, base).empty(), unsafe) << path << " in " << base;
  }
}

TEST_F(UninstallTest, RemovalStaysOnItsMount) {
  // A host directory bind-mounted inside a removed tree keeps its files,
  // and a symbolic link out of the tree is removed, never followed.
  const std::string outside = tmp_.path() + "/outside";
  testutil::WriteFile(outside + "/precious", "x");
  std::filesystem::create_directories(Path("etc/kubernetes/bound"));
  std::filesystem::create_symlink(outside, Path("etc/kubernetes/link"));
  const int status = testutil::InMountNamespace([&] {
    if (::mount(outside.c_str(), Path("etc/kubernetes/bound").c_str(), nullptr, MS_BIND,
                nullptr) != 0) {
      return 3;
    }
    auto removed = removeTree(Path("etc/kubernetes"));
    if (removed) return 4;
    if (removed.error().text().find("is on another mount") == std::string::npos) return 5;
    if (!std::filesystem::exists(outside + "/precious")) return 6;
    if (!std::filesystem::exists(Path("etc/kubernetes/bound/precious"))) return 7;
    if (std::filesystem::exists(Path("etc/kubernetes/manifests"))) return 8;
    if (std::filesystem::is_symlink(Path("etc/kubernetes/link"))) return 9;
    return 0;
  });
  ASSERT_NE(status, 77) << "mount namespaces are not available";
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(std::filesystem::exists(outside + "/precious"));
}

TEST_F(UninstallTest, SeederUninstall) {
  LoadConfig("");
  testutil::LogCapture logs(log::kInfo);
  SeederController(exe::Context(), Host()).MustUninstall();
  EXPECT_FALSE(Exists("etc/nuvra/seeder.yaml"));
  EXPECT_FALSE(Exists("opt/nuvra/bin/seeder"));
  EXPECT_TRUE(Exists("etc/nuvra/daemon.yaml"));
  EXPECT_FALSE(stubs_.Running("nuvra-seeder"));
  EXPECT_THAT(logs.Text(), HasSubstr("Platform identified as"));
  EXPECT_THAT(logs.Text(), HasSubstr("remove path: /etc/systemd/system/nuvra-seeder.service\n       "));
  EXPECT_THAT(logs.Text(), HasSubstr("remove path: /etc/init/nuvra-seeder.conf\n       "));
  EXPECT_THAT(stubs_.Calls("systemctl daemon-reload"), IsEmpty());
}

}  // namespace
}  // namespace nuvra::uninstall
