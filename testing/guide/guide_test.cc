// The operator's guide (docs/*.md) runs as it is written. A shell block
// right after the line
//
//   <!-- run by: testing/guide/guide_test.cc SCENARIO -->
//
// is run, unchanged, on the machine of SCENARIO, and a block right after
//
//   <!-- the file PATH; checked by: testing/guide/guide_test.cc SCENARIO -->
//
// must be PATH's content at that point. A scenario's blocks run in the
// order of the guide, each with bash -euo pipefail.
//
// The machine is this test process's sandbox (throw-away overlays of /etc,
// /var, /opt, /usr and /run) with /srv and /mnt bound to scratch
// directories, in private mount and network namespaces where the node's
// address, with its network, sits on the loopback interface; the programs that would change
// the host (service manager, package manager, kernel modules and settings,
// swap, the container runtime's client) are stubs first on the search path.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent/pkg/dist/setup/test_util.h"
#include "agent/pkg/exe/context.h"
#include "agent/pkg/utils/digest.h"
#include "common/pkg/communication/manifest.h"
#include "common/pkg/gencert/cluster_certificates.h"
#include "testing/sandbox/sandbox.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The runtime check's image as the shared settings of the guide name it.
constexpr const char* kOwnScriptingImage = "registry.example.com/nuvra/scripting:3.11-1";

struct Block {
  std::string scenario;
  std::string file;  // empty for a block that is run
  std::string text;
  std::string where;  // guide file and line, for messages
};

std::string sourceDir() {
  const char* dir = std::getenv("NUVRA_SOURCE_DIR");
  return dir != nullptr ? dir : ".";
}

// Every marked block of the guide, in the order of the files' names and
// then of their lines. The markers are matched as the guide writes them.
std::vector<Block> guideBlocks() {
  static const RE2 run(R"(<!-- run by: testing/guide/guide_test\.cc (\w+) -->)");
  static const RE2 file(
      R"(<!-- the file (/\S+); checked by: testing/guide/guide_test\.cc (\w+) -->)");
  std::vector<stdfs::path> docs;
  for (const auto& e : stdfs::recursive_directory_iterator(sourceDir() + "/docs")) {
    if (e.path().extension() == ".md") docs.push_back(e.path());
  }
  std::sort(docs.begin(), docs.end());
  std::vector<Block> out;
  for (const auto& path : docs) {
    std::istringstream in(testutil::ReadFile(path));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    for (size_t i = 0; i < lines.size(); ++i) {
      Block b;
      if (!RE2::FullMatch(lines[i], run, &b.scenario) &&
          !RE2::FullMatch(lines[i], file, &b.file, &b.scenario)) {
        continue;
      }
      b.where = stdfs::relative(path, sourceDir()).string() + ":" + std::to_string(i + 1);
      size_t j = i + 1;
      if (j >= lines.size() || !lines[j].starts_with("```")) {
        ADD_FAILURE() << b.where << ": the marker is not followed by a fenced block";
        continue;
      }
      for (++j; j < lines.size() && lines[j] != "```"; ++j) b.text += lines[j] + "\n";
      out.push_back(std::move(b));
      i = j;
    }
  }
  return out;
}

// One machine of the guide: its node address, the scratch directories
// bound to /srv and /mnt, the stubs, and the directory where the operator
// copied the executable (shared by the machines of a test, as the files an
// operator copies from one machine to another).
class Machine {
 public:
  Machine(std::string address, const std::string& work)
      : address_(std::move(address)), work_(work) {
    // What an earlier machine of this process left on the overlays.
    std::error_code ec;
    for (const char* p :
         {"/etc/nuvra", "/opt/nuvra", "/var/lib/nuvra", "/etc/kubernetes",
          "/etc/systemd/system/nuvra.service", "/etc/systemd/system/nuvra-kubelet.service",
          "/etc/systemd/system/nuvra-seeder.service"}) {
      stdfs::remove_all(p, ec);
    }
    stdfs::create_directories(srv_.path() + "/srv");
    stdfs::create_directories(mnt_.path() + "/mnt");
    stubs_.FakeSystemctl({"docker", "containerd", "nuvra", "nuvra-kubelet", "nuvra-seeder"},
                         {"docker"});
    for (const char* program : {"apt-get", "modprobe", "sysctl", "swapoff", "docker"}) {
      stubs_.Stub(program);
    }
    const char* path = std::getenv("NUVRA_GUIDE_HOST_PATH");
    hostPath_ =
        path != nullptr ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  }

  // Runs a block of the guide as written; "" when it succeeded, else what
  // it printed.
  std::string Run(const Block& b) const {
    static const char* kPrologue =
        "set -e\n"
        "/usr/bin/mount --bind \"$1\" /srv\n"
        "/usr/bin/mount --bind \"$2\" /mnt\n"
        "/usr/sbin/ip link set lo up\n"
        "/usr/sbin/ip addr add \"$3/24\" dev lo\n"
        "cd \"$4\"\n"
        "export PATH=\"$5\"\n"
        "exec /bin/bash -euo pipefail -c \"$6\"\n";
    exe::Cmd cmd;
    cmd.Args = {"/usr/bin/unshare",
                "-m",
                "-n",
                "--propagation",
                "private",
                "/bin/bash",
                "-c",
                kPrologue,
                "guide",
                srv_.path() + "/srv",
                mnt_.path() + "/mnt",
                address_,
                work_,
                stubs_.Dir() + ":" + hostPath_,
                b.text};
    const exe::Output out =
        exe::Context().ExecuteWithTimeout(cmd, Duration{900 * Duration::kSecond});
    if (!out.Err) return "";
    return out.Err->text() + "\n--- stdout\n" + out.Stdout + "\n--- stderr\n" + out.Stderr;
  }

  // Where the test sees a path of the machine.
  std::string Path(const std::string& path) const {
    if (path.starts_with("/srv/")) return srv_.path() + path;
    if (path.starts_with("/mnt/")) return mnt_.path() + path;
    return path;
  }
  std::string Read(const std::string& path) const { return testutil::ReadFile(Path(path)); }
  bool Exists(const std::string& path) const { return stdfs::exists(Path(path)); }

  const setup::test::StubPath& Stubs() const { return stubs_; }

 private:
  std::string address_;
  std::string work_;
  std::string hostPath_;
  testutil::TempDir srv_{"nuvra-guide-srv"};
  testutil::TempDir mnt_{"nuvra-guide-mnt"};
  setup::test::StubPath stubs_;
};

class GuideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::Sandboxed()) GTEST_SKIP() << "needs the private sandbox (root)";
    const char* binaryDir = std::getenv("NUVRA_BINARY_DIR");
    ASSERT_NE(binaryDir, nullptr) << "run through ctest, which names the build directory";
    // The operator copied the executable here.
    stdfs::copy_file(std::string(binaryDir) + "/nuvra", work_.path() + "/nuvra");
    blocks_ = guideBlocks();
  }

  // Runs every block of scenario on machine, in the guide's order.
  void RunScenario(const std::string& scenario, const Machine& machine) {
    size_t n = 0;
    for (const Block& b : blocks_) {
      if (b.scenario != scenario) continue;
      ++n;
      if (b.file.empty()) {
        ASSERT_EQ(machine.Run(b), "") << b.where << "\n" << b.text;
      } else {
        EXPECT_EQ(machine.Read(b.file), b.text) << b.where;
      }
    }
    ASSERT_GT(n, 0u) << "the guide has no block of the scenario " << scenario;
  }

  // What the agent started by its unit finds: the installation's digest
  // over the installed executable and the configuration file.
  static void ExpectSetupHashMatchesTheAgent(const Machine& machine) {
    const auto digest =
        utils::DoubleSha256SumFileSlice(true, {"/opt/nuvra/bin/nuvra", "/etc/nuvra/daemon.yaml"});
    ASSERT_TRUE(digest);
    EXPECT_EQ(machine.Read("/var/lib/nuvra/stage-hash-setup"), digest->Sum);
  }

  // Setup's check of the container runtime ran the image from the shared
  // settings, which the first setup read before any daemon.yaml existed.
  static void ExpectRuntimeCheckedWithOwnImage(const Machine& machine) {
    EXPECT_THAT(machine.Stubs().Calls("docker"), Contains(HasSubstr(kOwnScriptingImage)));
    EXPECT_THAT(machine.Stubs().Calls("docker"),
                Not(Contains(HasSubstr("docker.io/nuvra/scripting"))));
  }

  testutil::TempDir work_{"nuvra-guide-work"};
  std::vector<Block> blocks_;
};

TEST_F(GuideTest, OneMasterAndAWorker) {
  {
    Machine master("10.0.0.10", work_.path());
    RunScenario("Site", master);
    RunScenario("Master", master);
    ExpectSetupHashMatchesTheAgent(master);
    ExpectRuntimeCheckedWithOwnImage(master);
    // The configuration change of the operations page merged into the
    // bootstrap file's map and reached the seeder's copy.
    EXPECT_THAT(master.Stubs().Calls("modprobe"), Contains("modprobe nf_conntrack"));
    const std::string config = master.Read("/etc/nuvra/daemon.yaml");
    EXPECT_THAT(config, HasSubstr("\nnuvra:\n  setup:\n    kernel_modules: [\"nf_conntrack\"]\n"
                                  "  features:\n    master_autodiscovery: 'false'\n"));
    EXPECT_EQ(config.find("\nnuvra:"), config.rfind("\nnuvra:"));
    EXPECT_EQ(master.Read("/etc/nuvra/seeder.yaml"), master.Read("/etc/nuvra/daemon.yaml"));
    EXPECT_THAT(master.Stubs().Calls("systemctl"), Contains("systemctl restart nuvra-seeder"));
    EXPECT_THAT(master.Stubs().Calls("systemctl"), Contains("systemctl start nuvra-seeder"));
    EXPECT_THAT(master.Stubs().Calls("systemctl"), Contains("systemctl start nuvra"));
  }
  Machine worker("10.0.0.20", work_.path());
  RunScenario("Worker", worker);
  ExpectSetupHashMatchesTheAgent(worker);
  ExpectRuntimeCheckedWithOwnImage(worker);
  EXPECT_THAT(worker.Stubs().Calls("systemctl"), Contains("systemctl start nuvra"));
  EXPECT_THAT(worker.Stubs().Calls("systemctl"), Not(Contains("systemctl start nuvra-seeder")));
}

TEST_F(GuideTest, ThreeMastersBehindALoadBalancer) {
  {
    Machine first("10.0.0.11", work_.path());
    RunScenario("Site", first);
    RunScenario("StoreForThreeMasters", first);
  }
  {
    Machine third("10.0.0.13", work_.path());
    RunScenario("ThirdMaster", third);
    ExpectSetupHashMatchesTheAgent(third);
    ExpectRuntimeCheckedWithOwnImage(third);
  }
  Machine worker("10.0.0.20", work_.path());
  RunScenario("WorkerBehindLoadBalancer", worker);
  ExpectSetupHashMatchesTheAgent(worker);
  ExpectRuntimeCheckedWithOwnImage(worker);
}

// The operations page on the master of the getting-started page.
TEST_F(GuideTest, OperationsOnAMaster) {
  Machine master("10.0.0.10", work_.path());
  RunScenario("Site", master);
  RunScenario("Master", master);

  // The certificates as a master keeps them: its package in current/, and
  // a server certificate of its own in instance/.
  {
    auto set = gencert::GetClusterCertificates("nuvra", {"10.0.0.10"}, {"10.0.0.10"});
    ASSERT_TRUE(set) << set.error().text();
    ASSERT_TRUE(set->SaveToDir(master.Path("/srv/kubernetes/current")));
    const gencert::KeyPair* apiserver = set->Find("kube-apiserver");
    ASSERT_NE(apiserver, nullptr);
    stdfs::create_directories(master.Path("/srv/kubernetes/instance"));
    ASSERT_TRUE(apiserver->SaveToFiles(master.Path("/srv/kubernetes/instance/kube-apiserver.key"),
                                       master.Path("/srv/kubernetes/instance/kube-apiserver.crt")));
  }
  RunScenario("Certificates", master);

  // A snapshot taken earlier, the etcd directory of the running pod, and
  // its etcd container as each runtime's client lists it.
  testutil::WriteFile("/var/backups/nuvra-etcd.db", "snapshot");
  stdfs::create_directories(master.Path("/mnt/master-pd/etcd"));
  master.Stubs().Stub(
      "docker", R"(case "$*" in *label=io.kubernetes.container.name=etcd*) echo 0123abcd ;; esac)");
  master.Stubs().Stub("ctr", R"(case "$*" in *"containers ls -q"*) echo 4567ef ;; esac)");
  master.Stubs().ClearCalls();
  RunScenario("EtcdRestore", master);
  EXPECT_EQ(master.Read("/mnt/master-pd/etcd/restore.db"), "snapshot");
  // Nothing starts etcd's container again before the snapshot is staged,
  // and the services come back after it.
  EXPECT_THAT(master.Stubs().Calls("systemctl"),
              ElementsAre("systemctl stop nuvra-seeder", "systemctl stop nuvra",
                          "systemctl stop nuvra-kubelet", "systemctl start nuvra-seeder",
                          "systemctl start nuvra"));
  EXPECT_THAT(master.Stubs().Calls("docker"),
              ElementsAre("docker ps -q --filter label=io.kubernetes.container.name=etcd",
                          "docker stop 0123abcd"));
  EXPECT_THAT(master.Stubs().Calls("ctr"),
              ElementsAre("ctr -n k8s.io containers ls -q "
                          "labels.\"io.kubernetes.container.name\"==etcd",
                          "ctr -n k8s.io tasks kill 4567ef"));

  // A worker's configuration, copied to the master by the operator.
  testutil::WriteFile(work_.path() + "/daemon-workers.yaml", "node_group: \"workers\"\n");
  RunScenario("PublishUpdate", master);
  const utils::FileDigest nuvraSha = utils::Sha256SumFile(work_.path() + "/nuvra");
  ASSERT_FALSE(nuvraSha.Err);
  struct Case {
    const char* manifest;
    const char* group;
    int64_t ordinal;
    const char* configFile;
  };
  for (const Case& c : {Case{"master/manifest.yaml", "master", 0, "/etc/nuvra/daemon.yaml"},
                        Case{"node/manifest.yaml", "workers", -1, "daemon-workers.yaml"}}) {
    SCOPED_TRACE(c.manifest);
    const std::string store = "/mnt/master-pd/secret-store/data/";
    auto parsed = communication::ParseNuvraManifest(master.Read(store + c.manifest));
    ASSERT_TRUE(parsed) << parsed.error().text();
    // What the node's seeder would install.
    auto agent = parsed->FindAgent(c.group, c.ordinal, "");
    ASSERT_TRUE(agent);
    ASSERT_TRUE(agent->IsComplete());
    EXPECT_EQ(agent->Binary->Sha256, nuvraSha.Sum);
    const std::string configKey = agent->Config->Source->SecretStorePath.value_or("");
    const std::string config =
        c.configFile[0] == '/' ? std::string(c.configFile) : work_.path() + "/" + c.configFile;
    EXPECT_EQ(master.Read("/mnt/master-pd/secret-store/" + configKey), testutil::ReadFile(config));
    EXPECT_EQ(agent->Config->Sha256, utils::Sha256SumFile(config).Sum);
    // The shared settings stay installed: the installed archive is the one
    // the manifest names.
    ASSERT_TRUE(agent->Extensions);
    ASSERT_EQ(agent->Extensions->size(), 1u);
    const auto& site = agent->Extensions->at("site.tar.gz");
    ASSERT_TRUE(site && site->Source);
    const std::string siteKey = site->Source->SecretStorePath.value_or("");
    EXPECT_EQ(master.Read("/mnt/master-pd/secret-store/" + siteKey),
              master.Read("/etc/nuvra/extensions/site.tar.gz"));
    EXPECT_EQ(site->Sha256, utils::Sha256SumFile("/etc/nuvra/extensions/site.tar.gz").Sum);
  }

  master.Stubs().ClearCalls();
  RunScenario("Uninstall", master);
  // The seeder is stopped before the agent is deactivated.
  {
    const auto calls = master.Stubs().Calls("systemctl");
    const auto seeder = std::find(calls.begin(), calls.end(), "systemctl stop nuvra-seeder");
    const auto agent = std::find(calls.begin(), calls.end(), "systemctl stop nuvra");
    EXPECT_TRUE(seeder < agent) << ::testing::PrintToString(calls);
  }
  // What the page says is gone; which files of the configuration directory
  // go is the uninstall tests' to check.
  for (const char* gone :
       {"/opt/nuvra/bin/nuvra", "/opt/nuvra/bin/seeder", "/etc/systemd/system/nuvra.service",
        "/etc/systemd/system/nuvra-seeder.service", "/etc/kubernetes", "/mnt/master-pd/etcd"}) {
    EXPECT_FALSE(master.Exists(gone)) << gone;
  }
  const auto calls = master.Stubs().Calls("systemctl");
  for (const char* call : {"systemctl disable nuvra", "systemctl disable nuvra-kubelet",
                           "systemctl disable nuvra-seeder", "systemctl disable docker"}) {
    EXPECT_THAT(calls, Contains(call));
  }
  EXPECT_THAT(master.Stubs().Calls("docker"), Contains("docker rm -f"));
}

}  // namespace
}  // namespace nuvra
