// The kubelet restart sequence under a temporary root: the kubelet
// directory's mounts made for real in a private mount namespace, the
// binaries from a loopback server, every command that would change the host
// (modules, SELinux, swap, cgroups, services) recorded in one timeline.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/kubelet/binaries_test_util.h"
#include "agent/pkg/dist/kubelet/kubelet.h"
#include "agent/pkg/dist/kubelet/manifest_test_util.h"
#include "base/base64.h"
#include "testing/log-capture/log_capture.h"
#include "testing/testutil/mount_namespace.h"

namespace nuvra::kubelet {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using Strings = std::vector<std::string>;

// The controller whose commands and service operations go to one timeline.
class RecordingController : public Controller {
 public:
  // The two roots differ: root is the temporary tree that decides which commands may run for real,
  // while hostRoot replaces the base's rootDir_ and stands for the node's own file system. Pass
  // realMounts as true only inside a private mount namespace; otherwise findmnt and mount are just
  // recorded.
  RecordingController(std::string root, std::string hostRoot, bool realMounts)
      : Controller(exe::Context()), root_(std::move(root)), realMounts_(realMounts) {
    rootDir_ = std::move(hostRoot);
    // The lambda keeps this. The mutex member makes the class neither copyable nor movable, so the
    // pointer stays good for the controller's life.
    ctx_.WithRunFunc([this](exe::Process& p) { return runCommand(p); });
  }

  mutable Strings steps;  // what the sequence did, in order; guarded by mu_
  Status swapoff;         // the answer to "swapoff -a"
  bool mountedAlready = false;

 protected:
  // Service operations get a context of their own, whose scripts are parsed instead of run. A
  // script that does not match still succeeds but leaves no step. The lambda keeps this, so the
  // returned controller may be used only while this object lives.
  system::Controller serviceController() const override {
    exe::Context services;
    services.WithRunFunc([this](exe::Process& p) -> Status {
      std::string name, command;
      const std::string& script = p.Args.back();
      // The script must assign SRV and CMD on adjacent lines: SRV='iscsid' followed by CMD='stop'
      // is recorded as "service stop iscsid".
      if (RE2::PartialMatch(script, "SRV='([^']*)'\nCMD='([^']*)'", &name, &command)) {
        record("service " + command + " " + name);
      }
      return {};
    });
    return system::Controller(services);
  }
  Status authenticateRegistries() const override {
    record("authenticate registries");
    return {};
  }
  void setupTimeSync(const config::Config&) const override { record("time sync"); }

 private:
  void record(const std::string& step) const {
    std::lock_guard lock(mu_);
    steps.push_back(step);
  }

  // Records a command, then fakes its answer or runs it. A three-part bash call is reduced to its
  // script and other commands are joined with spaces, so both kinds can be compared as plain text
  // in the timeline.
  Status runCommand(exe::Process& p) const {
    std::string script;
    if (p.Args.size() == 3 && p.Args[0] == "bash") {
      script = p.Args[2];
    } else {
      for (const std::string& a : p.Args) script += (script.empty() ? "" : " ") + a;
    }
    // Answered before recording, so the lookup never shows up as a step, and with a fixed name, so
    // the result does not depend on the machine running the test.
    if (script == "hostname -f") {
      p.Stdout = "node-1.example\n";
      return {};
    }
    record(script);
    // Status 127 is what a shell gives for a command it cannot find. The worker test expects the
    // steps after this one as well, so a failing setenforce must not end the restart.
    if (script.starts_with("setenforce ")) return std::unexpected(Error("exit status 127"));
    if (script == "swapoff -a") {
      if (!swapoff) p.Stderr = "swapoff: /swapfile: Device or resource busy";
      return swapoff;
    }
    // Only what stays below the temporary root runs for real; mounts only
    // in the private namespace.
    const bool mount = script.starts_with("findmnt ") || script.starts_with("mount ");
    const bool files = script.starts_with("rm -rf '") || script.starts_with("cp -ar '") ||
                       script.starts_with("mkdir -p '") || script.starts_with("touch '");
    // Both conditions matter. "mount -o remount,rw /sys/fs/cgroup || true" starts with "mount "
    // but does not name the temporary root, so it is recorded and never reaches the real cgroup
    // tree, even with real mounts on.
    if (script.find(root_) != std::string::npos && ((mount && realMounts_) || files)) {
      return exe::RunProcess(p);
    }
    // A faked findmnt still has to print an answer. With the default "false" the sequence goes on
    // to the bind mounts, which are then faked too.
    if (script.starts_with("findmnt ")) p.Stdout = mountedAlready ? "true" : "false";
    return {};
  }

  std::string root_;
  bool realMounts_;
  mutable std::mutex mu_;  // guards steps
};

// Fixture holding the input files of a node and a server for the two archives. A test normally
// calls use() to load a configuration, then builds a RecordingController on the same root and runs
// RestartKubelet.
class RestartTest : public test::RenderRoot {
 protected:
  void SetUp() override {
    previous_ = config::Current();
    server_.Put("/kubelet.tar.gz",
                test::MakeTgz({{"kubernetes/node/bin/kubelet", '0', 0755, "k"},
                               {"kubernetes/node/bin/kubectl", '0', 0755, "c"}}));
    server_.Put("/cni.tgz", test::MakeTgz({{"./", '5', 0755, ""}, {"./bridge", '0', 0755, "b"}}));
    resetFiles();
  }
  // Restores the inputs that single cases spoil, such as a deleted CA or an extra swap entry. The
  // CA has blank space around it on purpose, so that the trimming can be checked, and the swaps
  // file has just its header, which means no swap is on.
  void resetFiles() {
    for (const char* c : {"kubelet", "kube-proxy", "kube-controller-manager", "kube-scheduler",
                          "cloud-controller-manager", "addon-manager"}) {
      root_.Write("srv/current/" + std::string(c) + ".crt", "CERT\n");
      root_.Write("srv/current/" + std::string(c) + ".key", "KEY\n");
    }
    root_.Write("srv/current/ca.crt", "\n  CA CERT\n\n");
    root_.Write("host/etc/resolv.conf", "search example\nnameserver 127.0.0.53\n");
    root_.Write("host/run/systemd/resolve/resolv.conf",
                "nameserver 10.0.0.2\nnameserver 100.64.0.100\n");
    root_.Write("host/proc/swaps", "Filename\tType\tSize\tUsed\tPriority\n");
  }
  // The current configuration outlives a test, so it is put back; otherwise later tests would see
  // this one's, or none after the test that clears it.
  void TearDown() override { config::SetCurrent(previous_); }

  // Loads the base settings with extra after them, so that extra can override: one failing case
  // blanks the cni url this way. The hyperkube image is empty, which leaves the archives as the
  // only source of binaries, and the bogus SELinux state exercises the fallback to permissive.
  void use(const std::string& extra = "") {
    config::SetCurrent(loadConfig(
        {"nuvra:\n  fixed:\n    nuvra_dir: \"" + (root_ / "nuvra") +
             "\"\n  docker_image:\n    hyperkube: \"\"\n  selinux:\n    runtime_state: bogus\n"
             "  binary:\n    kubelet:\n      source:\n        url: \"" +
             server_.URL("/kubelet.tar.gz") + "\"\n    cni:\n      source:\n        url: \"" +
             server_.URL("/cni.tgz") + "\"\n",
         extra}));
  }
  std::string link(const std::string& rel) const {
    // The error code overload does not throw: a missing file or one that is not a link gives an
    // empty string, and the comparison in the test fails with a readable message.
    std::error_code ec;
    return std::filesystem::read_symlink(root_ / rel, ec).string();
  }
  // The position of the first step that starts with prefix.
  static size_t at(const Strings& steps, const std::string& prefix) {
    for (size_t i = 0; i < steps.size(); ++i) {
      if (steps[i].starts_with(prefix)) return i;
    }
    // Not found is the size of the list, so callers must compare with it before using the result
    // as an index.
    return steps.size();
  }

  test::ArchiveServer server_;
  std::shared_ptr<config::Config> previous_;
};

TEST_F(RestartTest, AWorkerIsBroughtUpInTheFixedOrder) {
  use();
  const std::string k = root_ / "var/kubelet";
  std::string failure;
  Strings steps;
  std::string mountInfo;
  testutil::LogCapture logs;
  // The mounts exist only in this thread's namespace. The lambda therefore copies everything to be
  // checked into locals, and the assertions follow once it has returned.
  const int rc = testutil::InMountNamespaceThread([&] {
    RecordingController c(root_.path(), root_ / "host", true);
    auto s = c.RestartKubelet();
    if (!s) failure = s.error().text();
    steps = c.steps;
    // This has to be read here and through thread-self: /proc/self describes the main thread,
    // whose namespace does not hold these mounts.
    mountInfo = testutil::ReadFile("/proc/thread-self/mountinfo");
    // A second run finds the directory mounted and only re-flags it.
    c.steps.clear();
    if (auto again = c.RestartKubelet(); !again) failure += again.error().text();
    // The marker separates the two runs in one list, so that the order check can cover both and
    // the second run can be cut out later.
    steps.push_back("--- again");
    steps.insert(steps.end(), c.steps.begin(), c.steps.end());
    return 0;
  });
  // The lambda itself returns 0, so 77 can only come from the helper. It fails the test instead of
  // skipping it.
  ASSERT_NE(rc, 77) << "needs mount namespaces";
  ASSERT_EQ(failure, "") << logs.Text();

  // The kubelet's directory became a shared mount point of its own.
  EXPECT_TRUE(RE2::PartialMatch(mountInfo, " " + RE2::QuoteMeta(k) + " [^\n]* shared:"))
      << mountInfo;

  const auto q = [](const std::string& s) { return "'" + s + "'"; };
  // Entries are prefixes and other steps may lie between them; what counts is that each one occurs
  // after the one before it.
  const Strings order = {
      "service stop nuvra-kubelet",
      "setenforce permissive",
      "findmnt " + q(k),
      "mount --bind " + q(k) + " " + q(k),
      "mount --bind -o remount,exe,suid,dev " + q(k),
      "mount --make-shared " + q(k),
      "time sync",
      "rm -rf " + q(k + "/resolv.conf"),
      "mount -o remount,rw /sys/fs/cgroup || true",
      "mount --make-rshared /sys/fs/cgroup || true",
      "service stop iscsid",
      "service start iscsid",
      "authenticate registries",
      "mkdir -p " + q(root_ / "nuvra/bin"),
      "cp -ar " + q(root_ / "nuvra/var/tmp/kubelet/kubelet"),
      "touch " + q(root_ / "host/run/xtables.lock"),
      "swapoff -a",
      "service stop nuvra-kubelet",
      "service start nuvra-kubelet",
      "--- again",
      "service stop nuvra-kubelet",
      "findmnt " + q(k),
      "mount --bind -o remount,exe,suid,dev " + q(k),
  };
  // Index at which the next search starts. If it is 3 and the step is found at 2 in the remaining
  // tail, the match is step 5 and the search goes on from 6. Repeated entries, such as the two
  // stops of nuvra-kubelet, thus need separate occurrences.
  size_t last = 0;
  for (const std::string& step : order) {
    const size_t i = at(Strings(steps.begin() + static_cast<long>(last), steps.end()), step);
    ASSERT_LT(last + i, steps.size()) << "missing or out of order: " << step << "\n"
                                      << ::testing::PrintToString(steps);
    last += i + 1;
  }
  // Bound once: the second run's steps hold no second bind.
  const Strings second(steps.begin() + static_cast<long>(at(steps, "--- again")), steps.end());
  EXPECT_THAT(second, Not(Contains("mount --bind " + q(k) + " " + q(k))));
  EXPECT_THAT(logs.Text(), HasSubstr("Invalid selinux.runtime_state value bogus, reverting to "
                                     "permissive"));

  // What the sequence wrote.
  EXPECT_EQ(root_.Read("srv/instance/ca.crt"), "CA CERT");
  EXPECT_EQ(modeOf("srv/instance"), 0700u);
  EXPECT_THAT(root_.Read("var/kubelet/kubeconfig"),
              HasSubstr("certificate-authority-data: \"" + Base64Encode("CA CERT") + "\""));
  EXPECT_TRUE(exists("var/kubelet/nuvra-kubelet.yaml"));
  EXPECT_THAT(root_.Read("etc/nuvra-kubelet"), HasSubstr("KUBELET_OPTS=\""));
  EXPECT_EQ(root_.Read("nuvra/bin/kubelet"), "k");
  EXPECT_EQ(root_.Read("host/opt/cni/bin/bridge"), "b");
  EXPECT_TRUE(exists("host/run/xtables.lock"));
  // /etc/resolv.conf names the local stub resolver: the systemd file is
  // the source, with its cluster DNS look-alike commented out.
  EXPECT_EQ(link("var/kubelet/resolv.conf"), k + "/resolv.fixed.conf");
  // The input's final newline leaves an empty last line that is written with a newline of its own,
  // hence the two at the end.
  EXPECT_EQ(root_.Read("var/kubelet/resolv.fixed.conf"),
            "nameserver 10.0.0.2\n#nameserver 100.64.0.100\n\n");
}

// With auto, the host file is linked unless it names the stub resolver; then the systemd file is
// taken, or the host file again if that one is empty. Any other setting keeps the host file. A
// source with nothing to comment out is linked directly, otherwise the link goes to
// resolv.fixed.conf.
TEST_F(RestartTest, ResolverFileSources) {
  struct Case {
    std::string name;
    std::string dnsResolution;
    std::string etc;
    std::string systemd;
    std::string linkTo;  // relative to the root
    // Expected content of resolv.fixed.conf; empty means it is not compared.
    std::string fixed;
  };
  const std::vector<Case> cases = {
      {"plain host file", "auto", "nameserver 10.0.0.1", "nameserver 10.9.9.9\n",
       "host/etc/resolv.conf", ""},
      {"stub resolver, systemd file clean", "auto", "nameserver 127.0.0.53\n",
       "nameserver 10.9.9.9\n", "host/run/systemd/resolve/resolv.conf", ""},
      {"stub resolver, systemd file empty", "auto", "a\n nameserver 127.0.0.53", "",
       "var/kubelet/resolv.fixed.conf", "a\n# nameserver 127.0.0.53\n"},
      {"not auto: the host file, fixed", "host", "nameserver 100.64.0.10\n",
       "nameserver 10.9.9.9\n", "var/kubelet/resolv.fixed.conf", "#nameserver 100.64.0.10\n\n"},
  };
  for (const Case& c : cases) {
    root_.Write("host/etc/resolv.conf", c.etc);
    root_.Write("host/run/systemd/resolve/resolv.conf", c.systemd);
    // Without this, a case could pass on the file a former case wrote.
    std::filesystem::remove(root_ / "var/kubelet/resolv.fixed.conf");
    use("nuvra:\n  features:\n    dns_resolution: " + c.dnsResolution + "\n");
    std::filesystem::create_directories(root_ / "var/kubelet");
    RecordingController ctl(root_.path(), root_ / "host", false);
    ASSERT_TRUE(ctl.RestartKubelet()) << c.name;
    EXPECT_EQ(link("var/kubelet/resolv.conf"), root_ / c.linkTo) << c.name;
    if (!c.fixed.empty()) {
      EXPECT_EQ(root_.Read("var/kubelet/resolv.fixed.conf"), c.fixed) << c.name;
    }
  }
}

// Each case breaks one precondition and checks how far the sequence got: the last recorded step
// shows where it stopped, and no start of the kubelet may be among the steps.
TEST_F(RestartTest, AFailingStepLeavesTheKubeletStopped) {
  struct Case {
    std::string name;
    std::function<void(RecordingController&)> prepare;
    std::string extra;
    std::string error;
    std::string lastStep;  // the last recorded step before the abort
  };
  const std::vector<Case> cases = {
      {"swap still on",
       [this](RecordingController&) {
         // Here swapoff reports success but an entry remains. The header and the entry make the 2
         // lines of the message; the blank line is not counted.
         root_.Write("host/proc/swaps", "Filename\tType\n/swapfile\tfile\n\n");
       },
       "", "Cannot disable swap for unknown reason. /proc/swaps contained 2 lines", "swapoff -a"},
      {"swapoff fails",
       [](RecordingController& c) { c.swapoff = std::unexpected(Error("exit status 255")); }, "",
       "swapoff: /swapfile: Device or resource busy: exit status 255", "swapoff -a"},
      {"no cluster CA",
       [this](RecordingController&) { std::filesystem::remove(root_ / "srv/current/ca.crt"); }, "",
       "ca.crt", "mount --make-shared"},
      {"a master without its certificates", [](RecordingController&) {},
       "is_master: true\nmaster_number: 1\nnode_ordinal: 0\nnode_address_ip: \"10.0.0.1\"\n"
       "etcd_peer_addresses: [\"10.0.0.1\"]\n"
       "etcd_addresses: {nuvra_dynamic_master_discovery: [\"10.0.0.1\"]}\n"
       "master_addresses: {nuvra_dynamic_master_discovery: [\"10.0.0.1\"]}\n",
       "", "swapoff -a"},
      {"neither archive nor image", [](RecordingController&) {},
       "nuvra:\n  binary:\n    cni:\n      source:\n        url: \"\"\n",
       "neither nuvra.binary.cni.source.url nor nuvra.docker_image.hyperkube", "rm -rf "},
  };
  for (const Case& c : cases) {
    resetFiles();
    use(c.extra);
    RecordingController ctl(root_.path(), root_ / "host", false);
    // Runs after resetFiles and use, since it damages the files or the controller they prepared.
    c.prepare(ctl);
    // Removed first, so that finding it afterwards would prove this run wrote it.
    std::filesystem::remove(root_ / "etc/nuvra-kubelet");
    auto s = ctl.RestartKubelet();
    ASSERT_FALSE(s) << c.name;
    EXPECT_THAT(s.error().text(), HasSubstr(c.error)) << c.name;
    EXPECT_THAT(ctl.steps, Not(Contains("service start nuvra-kubelet"))) << c.name;
    EXPECT_FALSE(exists("etc/nuvra-kubelet")) << c.name;
    ASSERT_FALSE(ctl.steps.empty());
    EXPECT_TRUE(ctl.steps.back().starts_with(c.lastStep))
        << c.name << ": " << s.error().text() << "\n"
        << ::testing::PrintToString(ctl.steps);
  }
}

// Without a loaded configuration there is nothing to restart the kubelet
// from: the call fails and the running kubelet is left alone.
TEST_F(RestartTest, NoConfigurationLeavesTheKubeletRunning) {
  config::SetCurrent(nullptr);
  RecordingController ctl(root_.path(), root_ / "host", false);
  auto s = ctl.RestartKubelet();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "Cannot restart kubelet: no configuration is loaded");
  // A normal run begins by stopping the service, so an empty list shows that the configuration is
  // checked before that.
  EXPECT_TRUE(ctl.steps.empty()) << ::testing::PrintToString(ctl.steps);
}

}  // namespace
}  // namespace nuvra::kubelet
