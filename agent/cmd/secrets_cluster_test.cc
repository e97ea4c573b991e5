// Three masters and two workers on one machine. Each node's agent is a
// process of its own (secrets_node) with its own root, whose safe
// directory is a tmpfs in the agent's private mount namespace; each master's
// secret store is served by a store_master process of its own on a loopback
// port, and the masters' stores replicate between them. The kubelet and the
// container runtime are replaced; their restarts are recorded per node.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/cmd/store_masters_test_util.h"
#include "agent/pkg/dist/secrets/layout.h"
#include "agent/pkg/utils/files.h"
#include "base/value.h"
#include "platform/yaml/yaml.h"
#include "testing/testutil/daemon.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::cmd {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using secrets::FileSet;

constexpr int kMasters = 3;
constexpr int kWorkers = 2;
constexpr int kNodes = kMasters + kWorkers;

bool canUnshare() {
  static const bool ok = ::geteuid() == 0 && std::system("unshare -m true >/dev/null 2>&1") == 0;
  return ok;
}

class SecretsCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!canUnshare()) GTEST_SKIP() << "needs root and private mount namespaces";
    const char* dir = std::getenv("NUVRA_BINARY_DIR");
    binary_ = std::string(dir != nullptr ? dir : ".") + "/secrets_node";
    ASSERT_NO_FATAL_FAILURE(seeders_.StartAll());
    for (int n = 0; n < kNodes; ++n) writeConfig(n);
  }

  static bool isMaster(int n) { return n < kMasters; }
  std::string name(int n) const {
    return isMaster(n) ? "master-" + std::to_string(n) : "worker-" + std::to_string(n - kMasters);
  }
  std::string root(int n) const { return tmp_.path() + "/" + name(n); }
  std::string log(int n) const { return testutil::ReadFile(root(n) + ".log"); }
  std::string restarts(int n) const { return testutil::ReadFile(root(n) + "/restarts"); }

  void start(int n) {
    nodes_[n] = std::make_unique<testutil::Daemon>();
    ASSERT_TRUE(nodes_[n]->Start({binary_, root(n) + ".yaml", root(n)}, root(n) + ".log"));
  }
  void kill(int n) {
    ASSERT_TRUE(nodes_[n]);
    ::kill(nodes_[n]->pid(), SIGKILL);
    nodes_[n]->Stop();  // reaps it
    nodes_[n].reset();
  }

  // The node's current/ as its agent sees it, through the agent's own
  // mount namespace; empty while it is not running.
  FileSet current(int n) const {
    if (!nodes_[n] || !nodes_[n]->Running()) return {};
    auto files = utils::ReadDirToMap("/proc/" + std::to_string(nodes_[n]->pid()) + "/root" +
                                     root(n) + "/safe/current");
    return files ? *files : FileSet{};
  }

  // What the masters' stores hold under prefix, as master 0 serves it.
  FileSet store(const std::string& prefix) const {
    auto files = secrets::downloadDataFromObjectStore(prefix, *seeders_.client(0), nullptr);
    return files ? *files : FileSet{};
  }
  static std::vector<std::string> packages(const FileSet& master) {
    std::vector<std::string> names;
    for (const auto& [name, content] : master) {
      if (name.starts_with("master-") && name.ends_with(".tgz")) names.push_back(name);
    }
    return names;
  }

  // Every running node holds the files of the current package: masters
  // all its members, workers those of its node.tgz.
  bool converged(const std::vector<int>& running) const {
    const FileSet master = store("data/master");
    const std::vector<std::string> names = packages(master);
    if (names.empty()) return false;
    auto members = secrets::extractTgz(master.at(names.back()));
    if (!members || !members->count("node.tgz")) return false;
    auto nodeFiles = secrets::extractTgz(members->at("node.tgz"));
    if (!nodeFiles) return false;
    for (int n : running) {
      if (current(n) != (isMaster(n) ? *members : *nodeFiles)) return false;
      // The files are in place before the restart that follows them ends.
      if (!restarts(n).ends_with("kubelet restart\n")) return false;
    }
    return true;
  }

  void writeConfig(int n) {
    const std::string r = root(n);
    stdfs::create_directories(r + "/safe");
    stdfs::create_directories(r + "/var/lib/nuvra");
    Value::Map store = isMaster(n) ? seeders_.ServerRecord(n)
                                   : seeders_.ClientRecord(agent_store::testing::kNodeKey);
    Value::Map doc{
        {"nuvra", Value(Value::Map{
                      {"fixed", Value(Value::Map{{"nuvra_dir", r + "/opt"},
                                                 {"cluster_config_dir", r + "/kubernetes"},
                                                 {"safe_config_dir", r + "/safe"},
                                                 {"var_lib_dir", r + "/var/lib"},
                                                 {"log_dir", r + "/log"}})},
                      {"setup", Value(Value::Map{{"runtime_fallback_order", "containerd"}})},
                  })},
        {"http_server", Value(Value::Map{{"enable", false}})},
        {"etcd_storage", Value(Value::Map{{"path", r + "/etcd"}})},
        {"node_monitor_period", "1s"},
        {"node_monitor_min_period", "1s"},
        {"cluster", Value(Value::Map{{"name", "test"}})},
        {"is_master", isMaster(n)},
        {"master_number", kMasters},
        {"node_ordinal", isMaster(n) ? n : -1},
        {"node_group", isMaster(n) ? "master" : "workers"},
        {"node_address", "127.0.0." + std::to_string(n + 1)},
        // Spelt otherwise than the certificates spell them.
        {"master_addresses_all", Value(Value::List{"0:0:0:0:0:0:0:1", "127.0.0.1"})},
        {"etcd_addresses_all", Value(Value::List{"0:0::1"})},
        {"master_addresses", Value(Value::Map{{"group1", Value(Value::List{"127.0.0.1"})}})},
        {"secret_provider",
         Value(Value::Map{{"type", "nuvraagent"}, {"nuvraagent", Value(store)}})},
    };
    testutil::WriteFile(r + ".yaml", yaml::Write(Value(doc)));
  }

  testutil::TempDir tmp_;
  testing::StoreMasters seeders_{kMasters, tmp_.path() + "/seeders", "500"};
  std::string binary_;
  std::array<std::unique_ptr<testutil::Daemon>, kNodes> nodes_;
};

TEST_F(SecretsCluster, MastersAgreeOnOnePackageAndEveryNodeAppliesIt) {
  for (int n = 0; n < kNodes; ++n) ASSERT_NO_FATAL_FAILURE(start(n));
  // One master dies while the others start.
  std::this_thread::sleep_for(300ms);
  ASSERT_NO_FATAL_FAILURE(kill(2));

  const std::vector<int> others = {0, 1, 3, 4};
  ASSERT_TRUE(testutil::WaitFor([&] { return converged(others); }, 120s))
      << log(0) << log(1) << log(3);

  // Converged means settled: some cycles later no node restarted again
  // and no new package was made, although the addresses in the
  // configuration are spelt otherwise than in the certificates.
  std::map<int, std::string> restarted;
  for (int n : others) restarted[n] = restarts(n);
  const std::vector<std::string> made = packages(store("data/master"));
  EXPECT_LE(made.size(), static_cast<size_t>(kMasters)) << "at most one candidate per master";
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(packages(store("data/master")), made);
  for (int n : others) EXPECT_EQ(restarts(n), restarted[n]) << name(n);
  const std::string ca = current(0).at("ca.crt");
  for (int n : others) EXPECT_EQ(current(n).at("ca.crt"), ca) << name(n);
  EXPECT_NE(restarts(0).find("runtime restart"), std::string::npos);
  EXPECT_EQ(restarts(3).find("runtime"), std::string::npos) << "workers never restart it";

  // The killed master comes back and adopts the package the others use.
  ASSERT_NO_FATAL_FAILURE(start(2));
  ASSERT_TRUE(testutil::WaitFor([&] { return converged({0, 1, 2, 3, 4}); }, 60s)) << log(2);
  EXPECT_EQ(current(2).at("ca.crt"), ca);
  EXPECT_EQ(packages(store("data/master")), made);

  // The store read here is one master's; what the others wrote reaches it
  // through replication, a moment later.
  for (int m = 0; m < kMasters; ++m) {
    const std::string discovery = "discovery-master-" + std::to_string(m) + ".yaml";
    for (const char* prefix : {"data/master", "data/node", "data/client"}) {
      EXPECT_TRUE(testutil::WaitFor([&] { return store(prefix).count(discovery) > 0; }, 30s))
          << prefix << "/" << discovery;
    }
    EXPECT_TRUE(testutil::WaitFor(
        [&] {
          return store("data/master").count("status-master-agent-" + std::to_string(m) + ".yaml");
        },
        30s))
        << m;
  }
  EXPECT_TRUE(store("data/client").count("config"));
  for (int n = 0; n < kNodes; ++n) {
    EXPECT_EQ(nodes_[n]->Running(), true) << name(n) << "\n" << log(n);
  }
}

}  // namespace
}  // namespace nuvra::cmd
