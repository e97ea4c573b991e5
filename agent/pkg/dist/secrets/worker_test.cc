/*
 * Checks how a worker node turns discovery files and its node package into secrets. The first test
 * calls the discovery calculation directly with an in-memory file set and compares the runtime map
 * it returns. The others run whole passes: they put objects under data/node in a store in a
 * temporary directory, call workerProcess through a download operation on that prefix, and look at
 * the returned files, the runtime values and the NuvraAgentReady condition. The configuration and
 * the condition registry belong to the fixture, so a second pass in one test sees what the first
 * left there.
 */
#include "agent/pkg/dist/secrets/worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "agent/pkg/config/config.h"
#include "agent/pkg/config/config_test_util.h"
#include "agent/pkg/dist/secrets/discovery_test_util.h"
#include "common/pkg/gencert/secret_packages.h"
#include "common/pkg/object-store/fs_local_store.h"
#include "testing/log-capture/log_capture.h"
#include "testing/testutil/fake_clock.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::secrets {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Builds the expected list value; an empty string stays an element, so an unfilled master slot can
// be compared by position.
Value list(const std::vector<std::string>& items) {
  Value::List l;
  for (const auto& s : items) l.emplace_back(s);
  return Value(l);
}

// A slot is the ordinal in the file name. The table shows its two bounds: with no configured
// master_number the files' own number limits the reading (3 announced, so the file with ordinal 5
// is left out), and with twenty announced masters ordinals 0 and 14 are read but 15 is not.
TEST(WorkerRuntime, SlotsAndLimits) {
  struct Case {
    std::string name;
    std::string config;
    FileSet files;
    std::optional<std::vector<std::string>> masters;   // nullopt: no discovered group
    std::optional<std::vector<std::string>> privates;  // the gathered group "private"
  };
  std::vector<Case> cases = {
      {"master_number unset, three masters announce three; later files are not read",
       "",
       {{"discovery-master-0.yaml", discoveryFile(3, "10.0.0.1", "172.16.0.1")},
        {"discovery-master-1.yaml", discoveryFile(3, "10.0.0.2")},
        {"discovery-master-2.yaml", discoveryFile(3, "10.0.0.3", "172.16.0.3")},
        {"discovery-master-5.yaml", discoveryFile(6, "10.0.0.6", "172.16.0.6")}},
       std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"},
       std::vector<std::string>{"172.16.0.1", "172.16.0.3"}},
      {"master_number 3 and only master 1",
       "master_number: 3\n",
       {{"discovery-master-1.yaml", discoveryFile(3, "10.0.0.2")}},
       std::vector<std::string>{"", "10.0.0.2", ""},
       std::nullopt},
      {"master_number 3 bounds the reading",
       "master_number: 3\n",
       {{"discovery-master-1.yaml", discoveryFile(3, "10.0.0.2")},
        {"discovery-master-3.yaml", discoveryFile(5, "10.0.0.4", "172.16.0.4")}},
       std::vector<std::string>{"", "10.0.0.2", ""},
       std::nullopt},
      {"an ordinal not below its own master_number is invalid",
       "",
       {{"discovery-master-4.yaml", discoveryFile(3, "10.0.0.5")}},
       std::nullopt,
       std::nullopt},
      {"twenty masters: only fifteen slots read, no discovered group",
       "",
       {{"discovery-master-0.yaml", discoveryFile(20, "10.0.0.1", "172.16.0.1")},
        {"discovery-master-14.yaml", discoveryFile(20, "10.0.0.15", "172.16.0.15")},
        {"discovery-master-15.yaml", discoveryFile(20, "10.0.0.16", "172.16.0.16")}},
       std::nullopt,
       std::vector<std::string>{"172.16.0.1", "172.16.0.15"}},
      {"bad yaml is skipped",
       "",
       {{"discovery-master-0.yaml", "{unclosed"}},
       std::nullopt,
       std::nullopt},
      {"no files", "", {}, std::nullopt, std::nullopt},
  };
  // One capture spans the whole table, because the two warnings checked after the loop come from
  // different cases.
  testutil::LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config::FromYAML("node_address_ip: 10.1.1.1\n" + c.config);
    Value::Map runtime = workerProcessIterationCalculateFullMasterAutodiscoveryData(*cfg, c.files);
    EXPECT_FALSE(runtime.contains("etcd_peer_addresses"));
    // With neither group the map must be empty, not hold an empty master_addresses; the continue
    // also keeps the lookups below from running without that key.
    if (!c.masters && !c.privates) {
      EXPECT_THAT(runtime, IsEmpty());
      continue;
    }
    // The private group alone is enough for master_addresses to exist, as the case with twenty
    // masters shows.
    const Value::Map& groups = runtime.at("master_addresses").AsMap();
    if (c.masters) {
      EXPECT_EQ(groups.at("nuvra_dynamic_master_discovery"), list(*c.masters));
      // Comparing the whole map also proves that the private group is not copied into
      // etcd_addresses.
      EXPECT_EQ(runtime.at("etcd_addresses"),
                Value(Value::Map{{"nuvra_dynamic_master_discovery", list(*c.masters)}}));
    } else {
      EXPECT_FALSE(groups.contains("nuvra_dynamic_master_discovery"));
      EXPECT_FALSE(runtime.contains("etcd_addresses"));
    }
    if (c.privates) {
      EXPECT_EQ(groups.at("nuvra_dynamic_master_discovery_private"), list(*c.privates));
    } else {
      EXPECT_FALSE(groups.contains("nuvra_dynamic_master_discovery_private"));
    }
  }
  EXPECT_THAT(logs.Text(), HasSubstr("Discovery master data file discovery-master-4.yaml contains "
                                     "invalid data, ignoring. Data: map["));
  EXPECT_THAT(logs.Text(), HasSubstr("Discovery master data file discovery-master-0.yaml format "
                                     "is invalid, ignoring. Error: "));
}

// The store is built from dir.path(), so dir must stay declared before it: members are initialized
// in declaration order and destroyed in reverse.
class WorkerPass : public ::testing::Test {
 protected:
  void Put(const std::string& key, const std::string& content) {
    // A failed ASSERT leaves only this helper, not the test that called it; the test is still
    // marked as failed.
    ASSERT_TRUE(store.PutObject(key, content, clock.Now()));
  }
  Result<SecretsResult> pass() {
    return workerProcess(*cfg, DownloadFrom(store, "data/node"), &registry);
  }
  std::string ready() const {
    // An empty string means that no condition was registered, which keeps that case apart from a
    // status of "False".
    auto condition = registry.Get("NuvraAgentReady");
    return condition ? condition->Status : "";
  }

  testutil::TempDir dir;
  object_store::FSLocalStore store{dir.path()};
  testutil::FakeClock clock;
  conditions::ConditionRegistry registry;
  std::shared_ptr<config::Config> cfg = config::FromYAML("master_number: 2\n");
};

TEST_F(WorkerPass, MissingNodePackageFailsTheCycleAtOnce) {
  Put("data/node/discovery-master-0.yaml", discoveryFile(2, "10.0.0.1"));
  auto result = pass();
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().text(), HasSubstr("node.tgz not found"));
  // The node shows that it is still waiting for its masters.
  EXPECT_EQ(ready(), "False");
}

TEST_F(WorkerPass, NodePackageMembersAndMasters) {
  auto package = gencert::makeTgzArchive({{"ca.crt", "CA"}, {"kubelet.crt", "K"}}, 0600, clock);
  ASSERT_TRUE(package);
  Put("data/node/node.tgz", *package);
  Put("data/node/discovery-master-0.yaml", discoveryFile(2, "10.0.0.1"));
  Put("data/node/discovery-master-1.yaml", discoveryFile(2, "10.0.0.2"));
  // An object that is neither the node package nor a discovery file; the exact comparison of Files
  // below shows that it is not passed on.
  Put("data/node/manifest.yaml", "not ours");
  auto result = pass();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->Files, (FileSet{{"ca.crt", "CA"}, {"kubelet.crt", "K"}}));
  EXPECT_EQ(ready(), "True");
  EXPECT_EQ(result->Runtime.at("etcd_addresses"),
            Value(Value::Map{{"nuvra_dynamic_master_discovery", list({"10.0.0.1", "10.0.0.2"})}}));

  // The second pass runs on the same store, so the switch is the one difference: the package
  // members stay the same and the runtime values disappear.
  cfg->Set("nuvra^features^master_autodiscovery", Value("false"));
  auto off = pass();
  ASSERT_TRUE(off) << off.error().text();
  EXPECT_EQ(off->Files, result->Files);
  EXPECT_THAT(off->Runtime, IsEmpty());
}

TEST_F(WorkerPass, DamagedNodePackageAndFailedDownloadAreFailures) {
  Put("data/node/node.tgz", "not a package");
  EXPECT_FALSE(pass());

  // Starts from a working operation and replaces just the listing, so the error text expected
  // below can come from nowhere else.
  DownloadOperation failing = DownloadFrom(store, "data/node");
  failing.List = [](const re2::RE2&) {
    return Result<std::vector<std::string>>(std::unexpected(Error("listing failed")));
  };
  auto result = workerProcess(*cfg, failing);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "listing failed");
}

}  // namespace
}  // namespace nuvra::secrets
