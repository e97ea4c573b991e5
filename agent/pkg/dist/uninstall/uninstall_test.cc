/*
 * Runs the uninstall, seeder uninstall and deactivate commands and then looks at what is left:
 * files below a temporary root, service states kept by a fake systemctl, the recorded order of
 * program calls, and the log text. The fixture builds that host before a test and clears the
 * process-wide platform, runtime and configuration after it. A configuration has to be loaded
 * before a controller runs, because the controllers take their directories and runtime from the
 * current one. Where stubs cannot show enough, tests use real mounts in a private namespace, a
 * forked child without root, a real containerd or the built program itself.
 */
#include "agent/pkg/dist/uninstall/uninstall.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <tuple>

#include "agent/pkg/dist/cri/test_util.h"
#include "agent/pkg/dist/deactivate/deactivate.h"
#include "agent/pkg/dist/setup/test_util.h"
#include "platform/fs/path.h"
#include "testing/sandbox/sandbox.h"
#include "testing/testutil/busybox_image.h"
#include "testing/testutil/mount_namespace.h"
#include "testing/testutil/scoped_env.h"

namespace nuvra::uninstall {
namespace {

namespace stdfs = std::filesystem;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A node's files below a temporary root, a configuration naming host paths
// (the root is put before each), and stub programs for everything run.
class UninstallTest : public ::testing::Test {
 protected:
  // Builds one complete node, so that a test can check what must stay as well as what must go. The
  // entries that belong to nobody here (etc/hostname, keep, var/lib/other/keep) catch a removal
  // that reaches too far.
  void SetUp() override {
    // Set before anything is written, since Write and Path put it in front of each name. It lies
    // one level below the temporary directory, which leaves room beside it for things that are not
    // part of the host, such as the file the configuration is read from.
    root_ = tmp_.path() + "/root";
    system::SetHostPlatformForTesting(setup::test::DebianPlatform());
    // With no runtime forced, the node's runtime follows from the loaded configuration, which lets
    // a test switch between docker and containerd by its YAML alone.
    system::ForceContainerRuntime(nullptr);
    // Both runtimes are known to the fake, so that a test can show that the one the node does not
    // use is left running.
    stubs_.FakeSystemctl({"nuvra", "nuvra-kubelet", "docker", "containerd", "nuvra-seeder"},
                         {"nuvra", "nuvra-kubelet", "docker", "containerd", "nuvra-seeder"});
    stubs_.Stub("docker");
    // In "ctr -n k8s.io containers ls -q" the third and fourth arguments are "containers ls", so
    // that call alone prints the container c1. The final "exit 0" is needed because a failed
    // comparison would otherwise become the stub's status and make the other ctr calls look like
    // failures.
    stubs_.Stub("ctr", "[ \"$3 $4\" = \"containers ls\" ] && echo c1; exit 0");
    // The configuration directory is where the configuration file lies.
    for (const std::string& f :
         std::vector<std::string>{"etc/systemd/system/nuvra.service",
                                  "etc/systemd/system/nuvra-kubelet.service",
                                  "etc/systemd/system/docker.service.d/70-nuvra-override.conf",
                                  "etc/sysctl.d/70-nuvra-settings.conf",
                                  "etc/init/nuvra.conf",
                                  "opt/nuvra/bin/nuvra",
                                  "opt/nuvra/bin/kubelet",
                                  "opt/nuvra/bin/seeder",
                                  "opt/nuvra/var/lib/x",
                                  "opt/nuvra/tmp/y",
                                  ConfigDir() + "/daemon.yaml",
                                  ConfigDir() + "/seeder.yaml",
                                  "etc/kubernetes/manifests/a.yaml",
                                  "srv/kubernetes/ca.key",
                                  "mnt/master-pd/member/wal",
                                  "var/lib/nuvra/state",
                                  "var/lib/kubelet/pods/p",
                                  "var/lib/other/keep",
                                  "etc/hostname",
                                  "keep"}) {
      // ConfigDir() is absolute, so its two files land at root_ + "/" + "<tmp>/conf/...", which is
      // where a removal of <tmp>/conf looks once host.root is put before it.
      Write(f, "x");
    }
  }
  // These three settings belong to the process and not to the fixture, so they would leak into the
  // next test. The configuration is dropped here, before the members are destroyed, while the flag
  // sets it was loaded with still exist.
  void TearDown() override {
    system::SetHostPlatformForTesting(std::nullopt);
    system::ForceContainerRuntime(nullptr);
    config::SetCurrent(nullptr);
  }
  // Loads the built-in defaults and text (YAML) from a file in ConfigDir.
  void LoadConfig(const std::string& text = "{}\n") {
    // Loading knows nothing of host.root, so this copy lies at the real path, outside root_. The
    // copy that the commands delete is the one SetUp wrote below root_, which is why a second
    // command in the same test still has its configuration.
    const std::string file = ConfigDir() + "/daemon.yaml";
    testutil::WriteFile(file, text);
    // Kept in the fixture and not in a local, so that the flag set behind flags->View() outlives
    // this function. A test may load several configurations, and each gets its own set.
    auto& flags = flags_.emplace_back(std::make_unique<cli::FlagSet>());
    flags->String("config", "c", "", "configuration file");
    ASSERT_TRUE(flags->Lookup("config")->Set(file));
    auto loaded = config::LoadConfigFull("daemon", false, flags->View(), {});
    ASSERT_TRUE(loaded) << loaded.error().text();
  }
  // The host path of the configuration directory.
  std::string ConfigDir() const { return tmp_.path() + "/conf"; }
  HostAccess Host() const { return HostAccess{.root = root_}; }
  std::string Path(const std::string& p) const { return root_ + "/" + p; }
  // Looks at the entry itself and not at a link's target, so a dangling symbolic link still counts
  // as existing. An error other than "not found" counts as existing too, so an unreadable path
  // cannot pass for a removed one.
  bool Exists(const std::string& p) const {
    std::error_code ec;
    return stdfs::symlink_status(Path(p), ec).type() != stdfs::file_type::not_found;
  }
  void Write(const std::string& p, const std::string& content) const {
    testutil::WriteFile(Path(p), content);
  }
  // Where each call stands in the recorded order (the end when missing).
  size_t At(const std::string& call) const {
    // Gives the first match when a call was made more than once. With calls {a, b}, At("b") is 1
    // and At("c") is 2. EXPECT_LT therefore fails when its left call is missing, but passes when
    // only the right one is, so the order check alone does not prove that the second call ran.
    const auto calls = stubs_.Calls();
    return std::find(calls.begin(), calls.end(), call) - calls.begin();
  }

  testutil::TempDir tmp_{"nuvra-uninstall"};
  std::string root_;
  setup::test::StubPath stubs_;
  std::vector<std::unique_ptr<cli::FlagSet>> flags_;
};

TEST_F(UninstallTest, RemovesTheNodesFilesAndKeepsItsData) {
  LoadConfig();
  // Prints no mount, so the kubelet's directory has nothing to unmount in this test.
  stubs_.Stub("findmnt");
  testutil::LogCapture logs(log::kInfo);
  Controller(exe::Context(), Host()).MustUninstall();
  for (const std::string& gone :
       std::vector<std::string>{"etc/systemd/system/nuvra.service",
                                "etc/systemd/system/docker.service.d/70-nuvra-override.conf",
                                "etc/sysctl.d/70-nuvra-settings.conf", "opt/nuvra/bin/nuvra",
                                "opt/nuvra/bin/kubelet", "opt/nuvra/var/lib", "opt/nuvra/tmp",
                                ConfigDir(), "etc/kubernetes", "srv/kubernetes", "mnt/master-pd"}) {
    EXPECT_FALSE(Exists(gone)) << gone;
  }
  // The seeder's program is left to SeederController, and the state below var/lib/nuvra goes only
  // with deactivation that removes data. The kubelet's directory has its mounts taken away but its
  // files are not deleted.
  for (const char* kept : {"opt/nuvra/bin/seeder", "var/lib/nuvra/state", "var/lib/kubelet/pods/p",
                           "etc/init/nuvra.conf", "etc/hostname", "var/lib/other/keep"}) {
    EXPECT_TRUE(Exists(kept)) << kept;
  }
  for (const char* s : {"nuvra", "nuvra-kubelet", "docker"}) EXPECT_FALSE(stubs_.Running(s)) << s;
  // The default configuration makes docker the node's runtime, so containerd is not this command's
  // to stop.
  EXPECT_TRUE(stubs_.Running("containerd"));
  // The docker stub lists no containers, and the removal is still called, with no ids after "rm
  // -f". ElementsAre also rules out any other docker call.
  EXPECT_THAT(stubs_.Calls("docker"), ElementsAre("docker ps -a -q", "docker rm -f"));
  EXPECT_THAT(stubs_.Calls("ctr"), IsEmpty());
  // A running kubelet would start its pods' containers again, so it has to be stopped before they
  // are removed. The removal in turn needs docker to answer, so docker stops last.
  EXPECT_LT(At("systemctl stop nuvra-kubelet"), At("docker rm -f"));
  EXPECT_LT(At("docker rm -f"), At("systemctl stop docker"));
  EXPECT_THAT(stubs_.Calls("systemctl"), Contains("systemctl disable docker"));
  EXPECT_LT(At("systemctl disable docker"), At("systemctl daemon-reload"));
  EXPECT_THAT(stubs_.Calls("systemctl"), Contains("systemctl reset-failed"));
  // Files already gone (the iscsid drop-in, the log rotation) give no line.
  EXPECT_THAT(logs.Text(), Not(HasSubstr("remove ")));
  EXPECT_THAT(logs.Text(), HasSubstr("<uninstall-controller> INFO: Uninstall packages"));
  // Packages stay.
  EXPECT_THAT(stubs_.Calls("apt-get"), IsEmpty());
}

// Both runtimes run on this host and both have stubs, so only the configured order decides which
// one is cleaned. With "containerd,docker" the first name wins.
TEST_F(UninstallTest, ContainerdNodeCleansContainerdNotDocker) {
  // The runtime comes from the configuration: the one-shot commands select
  // none.
  LoadConfig("nuvra:\n  setup:\n    runtime_fallback_order: containerd,docker\n");
  deactivate::Controller(exe::Context(), true, Host()).MustDeactivate();
  // The one container c1 is taken down in three steps: its task is killed, the task is deleted,
  // then the container. containerd refuses to delete a container that still has a task, so the
  // order matters.
  EXPECT_THAT(
      stubs_.Calls("ctr"),
      ElementsAre("ctr -n k8s.io containers ls -q", "ctr -n k8s.io tasks kill -s SIGKILL c1",
                  "ctr -n k8s.io tasks delete -f c1", "ctr -n k8s.io containers delete c1"));
  EXPECT_THAT(stubs_.Calls("docker"), IsEmpty());
  EXPECT_FALSE(stubs_.Running("containerd"));
  EXPECT_TRUE(stubs_.Running("docker"));
  EXPECT_LT(At("ctr -n k8s.io containers delete c1"), At("systemctl stop containerd"));

  // Forgets deactivation's calls, so that the expectations below speak of uninstall alone. The
  // service states are kept: containerd is already stopped here, which is why its disable call is
  // checked and not its state.
  stubs_.ClearCalls();
  stubs_.Stub("findmnt");
  Controller(exe::Context(), Host()).MustUninstall();
  EXPECT_THAT(stubs_.Calls("docker"), IsEmpty());
  EXPECT_THAT(stubs_.Calls("systemctl"), Contains("systemctl disable containerd"));
  EXPECT_THAT(stubs_.Calls("systemctl"), Not(Contains("systemctl stop docker")));
}

TEST_F(UninstallTest, DeactivateKeepsDataUnlessAsked) {
  LoadConfig();
  testutil::LogCapture logs(log::kInfo);
  // With false the command only stops and disables services: no container is removed and no file
  // is touched, which the checks below confirm before the second run asks for removal.
  deactivate::Controller(exe::Context(), false, Host()).MustDeactivate();
  for (const char* s : {"nuvra", "nuvra-kubelet", "docker"}) EXPECT_FALSE(stubs_.Running(s)) << s;
  EXPECT_THAT(stubs_.Calls("systemctl"), Contains("systemctl disable nuvra-kubelet"));
  EXPECT_THAT(stubs_.Calls("docker"), IsEmpty());
  for (const std::string& kept :
       std::vector<std::string>{ConfigDir() + "/daemon.yaml", "mnt/master-pd/member/wal",
                                "var/lib/nuvra/state", "opt/nuvra/bin/nuvra"}) {
    EXPECT_TRUE(Exists(kept)) << kept;
  }
  EXPECT_THAT(logs.Text(), HasSubstr("<deactivate-controller> INFO: Stopping nuvra services"));
  EXPECT_THAT(logs.Text(), Not(HasSubstr("Removing")));

  // The second run works on the same host, with its services already stopped. Clearing the calls
  // keeps the first run's "systemctl stop docker" from being found by At ahead of this run's
  // "docker rm -f".
  stubs_.ClearCalls();
  deactivate::Controller(exe::Context(), true, Host()).MustDeactivate();
  // The configuration directory goes as a whole only because daemon.yaml and seeder.yaml were all
  // it held.
  for (const std::string& gone :
       std::vector<std::string>{ConfigDir(), "mnt/master-pd", "var/lib/nuvra"}) {
    EXPECT_FALSE(Exists(gone)) << gone;
  }
  // Removing data is still not uninstalling: the programs, the cluster's configuration and the
  // kubelet's pods stay.
  for (const char* kept : {"var/lib/other/keep", "opt/nuvra/bin/nuvra",
                           "etc/kubernetes/manifests/a.yaml", "var/lib/kubelet/pods/p"}) {
    EXPECT_TRUE(Exists(kept)) << kept;
  }
  // The containers go after the agent stops and before docker stops.
  EXPECT_LT(At("systemctl stop nuvra-kubelet"), At("docker rm -f"));
  EXPECT_LT(At("docker rm -f"), At("systemctl stop docker"));
  // At gives the number of calls for a missing one, so being different from that number means the
  // reload was called.
  EXPECT_NE(At("systemctl daemon-reload"), stubs_.Calls().size());
}

// Points the configured directories at system directories, in two arrangements so that each kind
// of path meets a refusal. With nuvra_dir "/" the kubelet's program would be /bin/kubelet, a
// harmless-looking path that is refused for its base; with nuvra_dir "/var/lib" the temporary
// directory would be /var/lib/tmp.
TEST_F(UninstallTest, SystemDirectoriesInTheConfigurationAreNeverRemoved) {
  stubs_.Stub("findmnt");
  // (A configuration whose directories are not clean does not load; the
  // removal's own check of them is UnsafeToRemove's.)
  for (const char* fixed : {"    nuvra_dir: /\n    var_lib_dir: /var\n"
                            "    cluster_config_dir: /etc\n    safe_config_dir: /var/lib\n",
                            "    nuvra_dir: /var/lib\n    var_lib_dir: /\n"
                            "    cluster_config_dir: /usr/local/bin\n"
                            "    safe_config_dir: /srv\n"}) {
    SCOPED_TRACE(fixed);
    LoadConfig(std::string("nuvra:\n  fixed:\n") + fixed + "etcd_storage:\n  path: /var/lib\n");
    // Each file lies where one of the two configurations would lead a removal: tmp/x is below
    // nuvra_dir "/", var/lib/tmp/x below nuvra_dir "/var/lib", and usr/local/bin/x in the second
    // cluster_config_dir.
    for (const char* f : {"bin/kubelet", "bin/nuvra", "etc/passwd", "var/lib/tmp/x", "var/tmp/x",
                          "tmp/x", "usr/local/bin/x", "srv/x", "var/kubelet/x"}) {
      Write(f, "x");
    }
    testutil::LogCapture logs(log::kWarn);
    Controller(exe::Context(), Host()).MustUninstall();
    // Run on the same host right after the uninstall, because deactivation removes directories
    // from the same configuration and has to refuse them as well.
    deactivate::Controller(exe::Context(), true, Host()).MustDeactivate();
    for (const char* kept :
         {"bin/kubelet", "bin/nuvra", "etc/passwd", "etc/hostname", "keep", "var/lib/other/keep",
          "var/lib/nuvra/state", "var/lib/tmp/x", "var/tmp/x", "tmp/x", "usr/local/bin/x", "srv/x",
          "var/kubelet/x", "mnt/master-pd/member/wal"}) {
      EXPECT_TRUE(Exists(kept)) << kept;
    }
    // Both configurations set the etcd path to /var/lib, so this refusal is due in each round. The
    // captured text has a tab at the start of a continuation line, ahead of the message's own
    // blanks.
    EXPECT_THAT(logs.Text(), HasSubstr("remove dir: /var/lib\n\t       refusing to remove the "
                                       "system directory /var/lib"));
    // One alternative for each configuration. The first has safe_config_dir /var/lib, whose tmpfs
    // would be unmounted. The second has var_lib_dir "/", which joined with "/kubelet" gives
    // "//kubelet"; the message quotes it as joined and names the cleaned /kubelet as the reason.
    EXPECT_THAT(logs.Text(), AnyOf(HasSubstr("unmount \"/var/lib\": refusing to unmount below the "
                                             "system directory /var/lib"),
                                   HasSubstr("unmount \"//kubelet\": refusing to unmount below "
                                             "the system directory /kubelet")));
    // Only the kubelet's directory below the cleaned var_lib_dir is looked
    // at for mounts, never the system's.
    for (const std::string& call : stubs_.Calls("findmnt")) {
      EXPECT_TRUE(call.ends_with(Path("var/kubelet"))) << call;
    }
    // Without this the next round would judge the findmnt calls of this one again.
    stubs_.ClearCalls();
  }
}

// The configuration directory is wherever the configuration file lies, a
// home or a project directory too: uninstall and deactivate with
// remove-data take only the agent's own files out of it, and the directory
// itself only once nothing else is left, naming what was kept. Each run is
// in a private mount namespace with the real mount tools.
TEST_F(UninstallTest, TheConfigurationDirectoryKeepsWhatTheAgentDidNotPutThere) {
  for (const char* tool : {"findmnt", "umount", "mount"}) stubs_.Link(tool);
  struct Case {
    std::string name;
    std::string file;                  // the configuration file, below the temporary directory
    std::vector<std::string> foreign;  // beside it
    std::string kept;                  // the WARN line's list; "" when the directory goes
    bool relative = false;             // given as its name, from within its directory
  };
  // What is kept is listed in byte order, so "Makefile" comes before "daemon.yaml.orig". A foreign
  // directory is named once, not by its files: secret/ca.crt gives "secret". The extensions
  // directory is looked into, so its leftovers carry its name. The archive extensions/sub/x.tgz is
  // kept because only archives directly in extensions/ are the agent's, and it shows up as
  // "extensions/sub".
  const std::vector<Case> cases = {
      {"standard layout", "etc/nuvra/daemon.yaml", {}, ""},
      {"standard layout with files of the operator's",
       "etc/nuvra/daemon.yaml",
       {"secret/ca.crt", "daemon.yaml.bak"},
       "daemon.yaml.bak, secret"},
      {"home directory, given as a relative name",
       "home/admin/daemon.yaml",
       {".bashrc", "notes/todo", "extensions/readme.txt", "extensions/sub/x.tgz"},
       ".bashrc, extensions/readme.txt, extensions/sub, notes",
       true},
      {"project directory, another file name",
       "root/work/cluster.yaml",
       {"Makefile", "src/main.c", "daemon.yaml.orig"},
       "Makefile, daemon.yaml.orig, src"},
  };
  // Both commands clean the configuration directory, so both go through the same cases with the
  // same expected result.
  for (const bool uninstalling : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(uninstalling ? "uninstall, " : "deactivate --remove-data, ") +
                   c.name);
      const std::string file = tmp_.path() + "/" + c.file;
      const std::string dir = fs::Dir(file);
      // The first entry is the configuration file's own name. It repeats "daemon.yaml" in three
      // cases, which only writes that file twice; in the last it is cluster.yaml, and a
      // daemon.yaml beside it has to go too.
      const std::vector<std::string> own = {fs::Base(file),        "daemon.yaml",
                                            "seeder.yaml",         "daemon.sample.yaml",
                                            "extensions/a.tar.gz", "extensions/b.tgz"};
      for (const std::string& f : own) Write(dir + "/" + f, "x");
      for (const std::string& f : c.foreign) Write(dir + "/" + f, "keep");
      testutil::WriteFile(file, "{}\n");
      auto& flags = flags_.emplace_back(std::make_unique<cli::FlagSet>());
      flags->String("config", "c", "", "configuration file");
      ASSERT_TRUE(flags->Lookup("config")->Set(c.relative ? fs::Base(file) : file));
      // The working directory belongs to the whole process. The destructor puts it back at the end
      // of the round, also when an ASSERT leaves the test early. The old directory is recorded
      // here, before the change below.
      struct WorkingDir {
        std::filesystem::path was = std::filesystem::current_path();
        ~WorkingDir() { std::filesystem::current_path(was); }
      } workingDir;
      // Done before loading, because a bare "daemon.yaml" can only be found from its own
      // directory. The warning is still expected to name the full path of that directory.
      if (c.relative) std::filesystem::current_path(dir);
      auto loaded = config::LoadConfigFull("daemon", false, flags->View(), {});
      ASSERT_TRUE(loaded) << loaded.error().text();

      testutil::LogCapture logs(log::kWarn);
      // The lambda's result comes back as the status. 77 means that no mount namespace could be
      // made, so a lambda must not return 77 for a failure of its own.
      const int status = testutil::InMountNamespace([&] {
        if (uninstalling) {
          Controller(exe::Context(), Host()).MustUninstall();
        } else {
          deactivate::Controller(exe::Context(), true, Host()).MustDeactivate();
        }
        return 0;
      });
      ASSERT_NE(status, 77) << "mount namespaces are not available";
      ASSERT_EQ(status, 0);
      for (const std::string& f : own) EXPECT_FALSE(Exists(dir + "/" + f)) << f;
      for (const std::string& f : c.foreign) EXPECT_TRUE(Exists(dir + "/" + f)) << f;
      EXPECT_EQ(Exists(dir), !c.kept.empty());
      if (c.kept.empty()) {
        EXPECT_THAT(logs.Text(), Not(HasSubstr("Kept the configuration directory")));
      } else {
        EXPECT_THAT(logs.Text(),
                    HasSubstr("WARN: Kept the configuration directory " + dir +
                              ": it holds what nuvra did not put there: " + c.kept + "\n"));
      }
      // The first two cases share etc/nuvra. The foreign files of the second would otherwise still
      // be there when the first case runs again for deactivation, and its directory, expected to
      // go, would be kept.
      std::filesystem::remove_all(Path(dir));
    }
  }
}

// The text is compared in full, since callers put it in their warnings. Paths are judged after
// cleaning: "/var/lib/.." is /var, and "/opt/nuvra/bin/../../../etc/x" climbs to / and becomes
// /etc/x, outside its base.
TEST(UnsafeToRemove, Cases) {
  using Case = std::tuple<std::string, std::optional<std::string>, std::string>;
  // A missing base and an empty one differ: without a base only the path itself is judged, while
  // "" is an unsafe base and refuses even a path that looks fine. "/opt/nuvra2/..." shows that
  // being inside a base goes by whole path components and not by a common prefix of characters.
  for (const auto& [path, base, why] : std::vector<Case>{
           {"/var/lib/nuvra", std::nullopt, ""},
           {"/mnt/master-pd", std::nullopt, ""},
           {"", std::nullopt, "refusing to remove an empty path"},
           {"relative/dir", std::nullopt, "refusing to remove the relative path relative/dir"},
           {"/", std::nullopt, "refusing to remove /"},
           {"//", std::nullopt, "refusing to remove /"},
           {"/var/lib/..", std::nullopt, "refusing to remove the system directory /var"},
           {"/var/lib", std::nullopt, "refusing to remove the system directory /var/lib"},
           {"/var/lib/", std::nullopt, "refusing to remove the system directory /var/lib"},
           {"/usr/local/bin", std::nullopt,
            "refusing to remove the system directory /usr/local/bin"},
           {"/opt", std::nullopt, "refusing to remove the system directory /opt"},
           {"/etc/kubernetes/../../srv", std::nullopt,
            "refusing to remove the system directory /srv"},
           {"/opt/nuvra/bin/kubelet", "/opt/nuvra", ""},
           {"/opt/nuvra/bin/../../../etc/x", "/opt/nuvra",
            "refusing to remove /etc/x: it lies outside /opt/nuvra"},
           {"/opt/nuvra2/bin/kubelet", "/opt/nuvra",
            "refusing to remove /opt/nuvra2/bin/kubelet: it lies outside /opt/nuvra"},
           {"//bin/kubelet", "/", "refusing to remove /bin/kubelet: its base is /"},
           {"/var/lib/bin/kubelet", "/var/lib",
            "refusing to remove /var/lib/bin/kubelet: its base is the system directory /var/lib"},
           {"/bin/kubelet", "", "refusing to remove /bin/kubelet: its base is an empty path"}}) {
    EXPECT_EQ(unsafeToRemove(path, base), why) << path << " in " << base.value_or("(none)");
  }
}

// The node's own mounts in a private mount namespace: the kubelet's are
// unmounted, the tmpfs of the safe directory is unmounted and taken out of
// the file system table, and a host directory bind-mounted inside a
// removed tree keeps its files; a symbolic link out of a removed tree is
// removed, never followed.
TEST_F(UninstallTest, MountsAreUnmountedOrLeftButNeverFollowed) {
  LoadConfig();
  for (const char* tool : {"findmnt", "umount", "mount"}) stubs_.Link(tool);
  // Lies beside root_ and is reached from the host only by links and bind mounts. If its file
  // "precious" is lost, a removal has followed one of them.
  const std::string outside = tmp_.path() + "/outside";
  testutil::WriteFile(outside + "/precious", "x");
  stdfs::create_directories(Path("etc/kubernetes/bound"));
  stdfs::create_directories(Path("var/lib/kubelet/pods/p2/volume"));
  // One link to a directory and, below it, one to a file, in two different removed trees, since
  // the two could be followed in different ways.
  stdfs::create_symlink(outside, Path("etc/kubernetes/link"));
  stdfs::create_symlink(outside + "/precious", Path("mnt/master-pd/member/link"));
  // The host's table names the directory with root_ in front, because that is the path the
  // uninstall unmounts and looks for.
  const std::string safeDir = Path("srv/kubernetes");
  Write("etc/fstab", "/dev/sda1 / ext4 defaults 0 1\ntmpfs " + safeDir + " tmpfs defaults 0 0\n");

  testutil::LogCapture logs(log::kInfo);
  const int status = testutil::InMountNamespace([&] {
    // The kubelet's directory is a mount of its own on a node.
    if (::mount(Path("var/lib/kubelet").c_str(), Path("var/lib/kubelet").c_str(), nullptr, MS_BIND,
                nullptr) != 0 ||
        ::mount(outside.c_str(), Path("etc/kubernetes/bound").c_str(), nullptr, MS_BIND, nullptr) !=
            0 ||
        ::mount(outside.c_str(), Path("var/lib/kubelet/pods/p2/volume").c_str(), nullptr, MS_BIND,
                nullptr) != 0 ||
        ::mount("tmpfs", safeDir.c_str(), "tmpfs", 0, nullptr) != 0) {
      return 3;
    }
    // Written after mounting, so it lies on the tmpfs and disappears with it. SetUp's ca.key is
    // hidden beneath until the unmount and is then removed with the directory.
    testutil::WriteFile(safeDir + "/ca.key", "x");
    // The mounts exist only inside the namespace, so whether they are still there has to be
    // checked before the lambda returns.
    Controller(exe::Context(), Host()).MustUninstall();
    // Still mounted, with its files.
    if (!stdfs::exists(Path("etc/kubernetes/bound/precious"))) return 4;
    // Unmounted: an empty directory of the kubelet's tree.
    if (!stdfs::is_empty(Path("var/lib/kubelet/pods/p2/volume"))) return 5;
    return 0;
  });
  ASSERT_NE(status, 77) << "mount namespaces are not available";
  EXPECT_EQ(status, 0);
  // Covers the two links and the two bind mounts at once, all of which lead to this file.
  EXPECT_TRUE(stdfs::exists(outside + "/precious"));
  // Outside the namespace this is only the bare mount point. It is still there because it was in
  // use as a mount when its tree was removed; its neighbours manifests and link went all the same.
  EXPECT_TRUE(Exists("etc/kubernetes/bound"));
  EXPECT_FALSE(Exists("etc/kubernetes/manifests"));
  EXPECT_FALSE(Exists("etc/kubernetes/link"));
  EXPECT_FALSE(Exists("mnt/master-pd"));
  EXPECT_FALSE(Exists("srv/kubernetes"));
  // Only the tmpfs entry is taken out; the rest of the table stays byte for byte.
  EXPECT_EQ(testutil::ReadFile(Path("etc/fstab")), "/dev/sda1 / ext4 defaults 0 1\n");
  // The warning's first line has the path as the configuration gives it, while the error below
  // names the place found on disk, with root_ in front.
  EXPECT_THAT(logs.Text(),
              HasSubstr("remove dir: /etc/kubernetes\n\t       " + Path("etc/kubernetes/bound") +
                        " is on another mount; left in place"));
}

TEST_F(UninstallTest, AFailingUnmountIsOneWarningAndTheRunGoesOn) {
  LoadConfig();
  // Lists one mount, so that there is something to unmount; the umount stub then fails by its
  // nonzero status.
  stubs_.Stub("findmnt", "echo /var/lib/kubelet/pods/p/volume");
  stubs_.Stub("umount", "exit 32");
  testutil::LogCapture logs(log::kWarn);
  Controller(exe::Context(), Host()).MustUninstall();
  EXPECT_THAT(logs.Text(), HasSubstr("WARN: unmount \"/var/lib/kubelet\": "));
  // These directories are removed although the unmount failed, which shows that the failure did
  // not end the run.
  EXPECT_FALSE(Exists("etc/kubernetes"));
  EXPECT_FALSE(Exists(ConfigDir()));
}

TEST_F(UninstallTest, SeederUninstall) {
  LoadConfig();
  testutil::LogCapture logs(log::kInfo);
  // Uses the same node as the agent's tests, so that the agent's own files and service can be seen
  // to stay. Of the shared configuration directory only seeder.yaml goes.
  SeederController(exe::Context(), Host()).MustUninstall();
  EXPECT_FALSE(Exists(ConfigDir() + "/seeder.yaml"));
  EXPECT_FALSE(Exists("opt/nuvra/bin/seeder"));
  EXPECT_TRUE(Exists(ConfigDir() + "/daemon.yaml"));
  EXPECT_TRUE(Exists("opt/nuvra/bin/nuvra"));
  EXPECT_FALSE(stubs_.Running("nuvra-seeder"));
  EXPECT_TRUE(stubs_.Running("nuvra"));
  // ElementsAre allows no further call, so this command does not reload the units as the agent's
  // uninstall does.
  EXPECT_THAT(stubs_.Calls("systemctl"),
              ElementsAre("systemctl stop nuvra-seeder", "systemctl disable nuvra-seeder"));
  EXPECT_THAT(logs.Text(),
              HasSubstr("<uninstall-controller> INFO: Platform identified as OS: linux\n"
                        "\tOsKernel: "));
  // Neither unit exists on this host.
  EXPECT_THAT(logs.Text(), HasSubstr("WARN: remove path: /etc/systemd/system/nuvra-seeder.service\n"
                                     "\t       remove /etc/systemd/system/nuvra-seeder.service: "
                                     "no such file or directory"));
  // The files of both init systems are tried, and a missing one is reported as a warning without
  // stopping the rest: the seeder's program is gone all the same.
  EXPECT_THAT(logs.Text(), HasSubstr("WARN: remove path: /etc/init/nuvra-seeder.conf\n\t       "));
}

// Run by another user, each command ends at its start with "Please run as
// root" and status 2, before anything on the host changes.
TEST_F(UninstallTest, OnlyRootRunsThem) {
  LoadConfig();
  const std::string err = tmp_.path() + "/stderr";
  // The three commands are run one after the other on one host, so the files checked at the end
  // have to survive all of them.
  const std::vector<std::function<void()>> commands = {
      [&] { Controller(exe::Context(), Host()).MustUninstall(); },
      [&] { SeederController(exe::Context(), Host()).MustUninstall(); },
      [&] { deactivate::Controller(exe::Context(), true, Host()).MustDeactivate(); }};
  for (const auto& command : commands) {
    // A child is needed for two reasons: the command ends its process, and a process that has
    // given up root cannot take it back for the remaining tests.
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Opened while still root, because the user switched to below may not be allowed to write in
      // the temporary directory. O_TRUNC keeps one command's message from satisfying the check of
      // the next.
      const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(90);
      // The group is changed first: after the user is changed the process no longer has the right
      // to change its group. Statuses 90 and 91 keep a failed set-up apart from the expected 2.
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
        ::_exit(91);
      }
      // Expected not to return. If it does, the child leaves with 0, which fails the check, and
      // _exit keeps it from running on into the parent's test and deleting the shared temporary
      // directory.
      command();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_THAT(testutil::ReadFile(err), HasSubstr("Please run as root"));
  }
  EXPECT_THAT(stubs_.Calls(), IsEmpty());
  for (const std::string& kept : std::vector<std::string>{
           "etc/systemd/system/nuvra.service", "opt/nuvra/bin/seeder", ConfigDir() + "/seeder.yaml",
           "etc/kubernetes/manifests/a.yaml", "mnt/master-pd/member/wal", "var/lib/nuvra/state"}) {
    EXPECT_TRUE(Exists(kept)) << kept;
  }
}

// Against a real containerd: the tasks and containers of the kubelet's
// namespace go, those of other namespaces stay.
TEST_F(UninstallTest, ContainerdTeardownAgainstTheRealRuntime) {
  ASSERT_TRUE(testutil::Sandboxed()) << "containerd keeps state below /run: needs the sandbox";
  LoadConfig("nuvra:\n  setup:\n    runtime_fallback_order: containerd\n");
  testutil::TempDir rt("nuvra-uninstall-containerd");
  testutil::Daemon containerd;
  const std::string sock = rt / "containerd.sock";
  const char* image = "nuvra.test/uninstall:1";
  {
    // containerd, its shims and this set-up see the host's programs.
    testutil::ScopedEnv path("PATH",
                             "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    // The test talks to containerd through ctr alone, so the plugin that serves the kubelet is
    // switched off.
    cri::test::StartContainerd(
        containerd, rt,
        rt.Write("containerd.toml", cri::test::ContainerdMainFile(
                                        rt, "disabled_plugins = [\"io.containerd.grpc.v1.cri\"]")));
    testutil::TempDir empty("nuvra-uninstall-root");
    testutil::BusyboxImage busybox(image, empty.path());
    ASSERT_TRUE(busybox.ok());
    // Gives "" on success and otherwise the error with what ctr printed, so that a failed
    // comparison shows the cause.
    auto ctr = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"ctr", "--address", sock});
      const exe::Output out = cri::test::RunCommand(args);
      return out.Err ? out.Err->text() + ": " + out.Stderr : "";
    };
    // containerd keeps images by namespace, so the one import does not serve the other.
    for (const char* ns : {"k8s.io", "default"}) {
      ASSERT_EQ(ctr({"-n", ns, "images", "import", busybox.Archive()}), "");
    }
    // pod1 has a running task and pod2 is a container without one, so the teardown meets both
    // kinds. The container "keep" in the default namespace must not be touched.
    ASSERT_EQ(ctr({"-n", "k8s.io", "run", "-d", image, "pod1", "sleep", "600"}), "");
    ASSERT_EQ(ctr({"-n", "k8s.io", "containers", "create", image, "pod2", "true"}), "");
    ASSERT_EQ(ctr({"-n", "default", "containers", "create", image, "keep", "true"}), "");
  }
  // Calls the client by its full path, since PATH leads to the stubs again after the block above.
  auto list = [&](const char* ns, const char* what) {
    return cri::test::RunCommand({"/usr/bin/ctr", "--address", sock, "-n", ns, what, "ls", "-q"})
        .Stdout;
  };
  ASSERT_EQ(list("k8s.io", "tasks"), "pod1");
  // The teardown calls ctr without an address, so this stub adds the test's socket and hands on
  // the arguments unchanged.
  stubs_.Stub("ctr", "exec " + std::string("/usr/bin/ctr --address '") + sock + "' \"$@\"");

  deactivate::Controller(exe::Context(), true, Host()).MustDeactivate();

  // These lists can still be read after the command because only the fake systemctl was told to
  // stop containerd; the real process runs until Stop below.
  EXPECT_EQ(list("k8s.io", "containers"), "");
  EXPECT_EQ(list("k8s.io", "tasks"), "");
  EXPECT_EQ(list("default", "containers"), "keep");
  EXPECT_FALSE(stubs_.Running("containerd"));
  EXPECT_THAT(stubs_.Calls("docker"), IsEmpty());
  (void)cri::test::RunCommand(
      {"ctr", "--address", sock, "-n", "default", "containers", "delete", "keep"});
  containerd.Stop();
}

// The commands as an operator runs them, on this machine's own paths in
// the sandbox's overlays, with the programs they start stubbed.
TEST_F(UninstallTest, CommandsOnTheSandboxedHost) {
  // The checks before any path is written matter here more than elsewhere: the program runs
  // without a host root, so the files below are this machine's own paths.
  ASSERT_TRUE(testutil::Sandboxed()) << "the commands write host paths: needs the sandbox";
  const char* binaryDir = std::getenv("NUVRA_BINARY_DIR");
  ASSERT_NE(binaryDir, nullptr);
  const std::string nuvra = std::string(binaryDir) + "/nuvra";
  // The program is a process of its own, which the fixture's platform setting does not reach, so
  // it works out the platform itself and needs the real tools for that and for the mounts.
  for (const char* tool : {"findmnt", "umount", "uname"}) stubs_.Link(tool);
  // The host is found to run systemd, whose units the fake keeps.
  stdfs::copy_file(stubs_.Dir() + "/systemctl", stubs_.Dir() + "/fake-systemctl");
  // Answers the one query about the root mount with success and passes the rest to the fake, which
  // was copied under another name just before this stub took its place.
  stubs_.Stub("systemctl",
              "[ \"$*\" = 'status -- -.mount' ] && exit 0; exec fake-systemctl \"$@\"");
  // Directories that are not overlaid are kept out of the configuration.
  const std::string cfg = "/etc/nuvra/daemon.yaml";
  const std::string cfgText =
      "nuvra:\n  fixed:\n    safe_config_dir: /opt/nuvra-test-safe\n"
      "etcd_storage:\n  path: /var/lib/nuvra-test-etcd\n";
  // Agent and seeder files together, since the runs below remove them in stages and each stage
  // checks what the later ones still need.
  const std::vector<std::string> files = {"/etc/systemd/system/nuvra.service",
                                          "/etc/sysctl.d/70-nuvra-settings.conf",
                                          "/etc/nuvra/seeder.yaml",
                                          "/etc/systemd/system/nuvra-seeder.service",
                                          "/opt/nuvra/bin/nuvra",
                                          "/opt/nuvra/bin/seeder",
                                          "/opt/nuvra-test-safe/ca.key",
                                          "/var/lib/nuvra/state",
                                          "/var/lib/nuvra-test-etcd/member/wal",
                                          "/etc/kubernetes/manifests/a.yaml"};
  for (const std::string& f : files) testutil::WriteFile(f, "x");
  testutil::WriteFile(cfg, cfgText);
  // Each call starts the built program anew and adds --config at the end, so the configuration
  // file has to exist again before every run.
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), nuvra);
    args.insert(args.end(), {"--config", cfg});
    const exe::Output out = cri::test::RunCommand(args);
    return out.Err ? out.Err->text() + ": " + out.Stderr : "";
  };
  auto exists = [](const std::string& p) { return stdfs::exists(p); };

  ASSERT_EQ(run({"deactivate"}), "");
  for (const std::string& f : files) EXPECT_TRUE(exists(f)) << f;
  EXPECT_THAT(stubs_.Calls("docker"), IsEmpty());
  for (const char* s : {"nuvra", "nuvra-kubelet", "docker"}) EXPECT_FALSE(stubs_.Running(s)) << s;

  ASSERT_EQ(run({"deactivate", "--remove-data"}), "");
  for (const char* gone : {"/etc/nuvra", "/var/lib/nuvra", "/var/lib/nuvra-test-etcd"}) {
    EXPECT_FALSE(exists(gone)) << gone;
  }
  // The program stays after the data is removed, and so does /var/lib, the parent of two
  // directories that were deleted.
  EXPECT_TRUE(exists("/opt/nuvra/bin/nuvra"));
  EXPECT_TRUE(exists("/var/lib"));
  EXPECT_THAT(stubs_.Calls("docker"), Contains("docker rm -f"));

  // The run before deleted /etc/nuvra with the file that --config names, so both files are written
  // again.
  testutil::WriteFile(cfg, cfgText);
  testutil::WriteFile("/etc/nuvra/seeder.yaml", "x");
  ASSERT_EQ(run({"uninstall"}), "");
  for (const char* gone :
       {"/etc/systemd/system/nuvra.service", "/etc/sysctl.d/70-nuvra-settings.conf",
        "/opt/nuvra/bin/nuvra", "/opt/nuvra-test-safe", "/etc/kubernetes", "/etc/nuvra"}) {
    EXPECT_FALSE(exists(gone)) << gone;
  }
  EXPECT_TRUE(exists("/opt/nuvra/bin/seeder"));
  EXPECT_TRUE(exists("/etc/systemd/system/nuvra-seeder.service"));

  // The uninstall has taken the configuration directory too. With both files back, the seeder's
  // uninstall can be seen to remove seeder.yaml and leave daemon.yaml.
  testutil::WriteFile(cfg, cfgText);
  testutil::WriteFile("/etc/nuvra/seeder.yaml", "x");
  ASSERT_EQ(run({"seeder", "uninstall"}), "");
  for (const char* gone : {"/opt/nuvra/bin/seeder", "/etc/systemd/system/nuvra-seeder.service",
                           "/etc/nuvra/seeder.yaml"}) {
    EXPECT_FALSE(exists(gone)) << gone;
  }
  EXPECT_TRUE(exists(cfg));
  EXPECT_FALSE(stubs_.Running("nuvra-seeder"));

  // The overload with an error code does not throw, so a directory that cannot be cleared does not
  // fail a test whose checks are done.
  std::error_code ec;
  for (const char* dir : {"/etc/nuvra", "/opt/nuvra"}) stdfs::remove_all(dir, ec);
}

}  // namespace
}  // namespace nuvra::uninstall
