/*
 * Exercises the master pass against a file system store in a temporary directory, with a fake
 * clock and with pauses that are recorded instead of slept. MasterStore binds the download and
 * upload operations to that store and logs the traffic, TestEnv supplies predictable surroundings,
 * and the MasterPass fixture joins the two with packages made once for the suite. Its tests
 * arrange objects in the store, run a whole pass or a single iteration, and then look at the
 * store, the recorded traffic, the condition and the log. The remaining tests call the naming,
 * parameter, discovery file and runtime functions directly and need no store.
 */
#include "agent/pkg/dist/secrets/master.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <memory>

#include "agent/pkg/config/config.h"
#include "agent/pkg/config/config_test_util.h"
#include "agent/pkg/dist/secrets/discovery_test_util.h"
#include "agent/pkg/log/log.h"
#include "common/pkg/object-store/fs_local_store.h"
#include "platform/yaml/yaml.h"
#include "testing/log-capture/log_capture.h"
#include "testing/testutil/fake_clock.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::secrets {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Key;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Three masters; this one is master 1.
constexpr const char* kMasterConfig = R"(
cluster:
  name: test-cluster
  network:
    apiserversecureport: 6443
master_number: 3
node_ordinal: 1
node_group: masters
location: zone-a
node_address: m1.example
node_address_ip: 10.0.0.2
node_addresses:
  nuvra_aws_cloud_provider_private_ip: [10.0.0.2]
master_addresses_all: [10.0.0.1, 10.0.0.2, 10.0.0.3]
etcd_addresses_all: [10.0.0.1, 10.0.0.2, 10.0.0.3]
)";

// The node address group of kMasterConfig, which peers announce too.
constexpr const char* kPrivateGroup = "nuvra_aws_cloud_provider_private_ip";

// A store in a temporary directory with the seven operations over it;
// every upload and every read of "data/master" is recorded.
class MasterStore {
 public:
  // base: the store's directory below a temporary one.
  explicit MasterStore(const std::string& base = "store") : store_(dir_ / base) {
    // Reads are recorded for this prefix alone, because it is the one where fetching older
    // packages has to be ruled out.
    downloads.Master = recordReads(DownloadFrom(store_, "data/master"));
    downloads.LegacyMaster = DownloadFrom(store_, "master");
    downloads.Node = DownloadFrom(store_, "data/node");
    downloads.Client = DownloadFrom(store_, "data/client");
    uploads.Master = recordUploads("data/master");
    uploads.Node = recordUploads("data/node");
    uploads.Client = recordUploads("data/client");
  }

  // Takes the full key including the prefix, and stamps the object with the fake clock's time.
  void Put(const std::string& key, const std::string& content) {
    ASSERT_TRUE(store_.PutObject(key, content, clock.Now()));
  }
  // Every failure to read gives nullopt, so a missing object and an unreadable store look the same
  // to a test.
  std::optional<std::string> Get(const std::string& key) {
    auto object = store_.GetObject(key);
    if (!object) return std::nullopt;
    return object->Content;
  }
  // The names come back as full keys such as "data/master/discovery-master-1.yaml", unlike those
  // of DownloadOperation's List, which lack the prefix.
  std::vector<std::string> Names(const std::string& prefix) {
    std::vector<std::string> names;
    auto listed = store_.ListObjects(prefix);
    EXPECT_TRUE(listed);
    for (const auto& info : *listed) names.push_back(info.Name);
    return names;
  }

  // Lets a test remove or replace the store's directory behind the store's back.
  std::string Base() const { return store_.BaseDir; }

  // The upload operations and TestEnv refer to this clock, so advancing it changes the names of
  // later packages and the stamps of later objects.
  testutil::FakeClock clock;
  MasterDownloads downloads;
  MasterUploads uploads;
  std::vector<std::pair<std::string, FileSet>> uploaded;  // prefix and set, in order
  std::vector<std::string> masterReads;                   // names read from "data/master"

 private:
  DownloadOperation recordReads(DownloadOperation op) {
    // The original function is copied out before op.Read is replaced; a wrapper that called
    // op.Read itself would have no way to the store. Names are noted before the read, so a failing
    // read is recorded too.
    auto read = op.Read;
    op.Read = [this, read](const std::vector<std::string>& names) {
      masterReads.insert(masterReads.end(), names.begin(), names.end());
      return read(names);
    };
    return op;
  }
  UploadOperation recordUploads(const std::string& prefix) {
    UploadOperation up = UploadTo(store_, prefix, clock);
    return [this, prefix, up](const FileSet& files) {
      // Recorded before the upload is tried, so a set shows up here even when the store cannot
      // take it. The test with a regular file in place of the directory depends on this.
      uploaded.emplace_back(prefix, files);
      return up(files);
    };
  }

  // Declared before store_, whose path is built from it; in the reverse order the store would be
  // initialized from a directory that does not exist yet.
  testutil::TempDir dir_;
  object_store::FSLocalStore store_;
};

// A pass's surroundings that never sleep: the pauses are recorded.
struct TestEnv {
  // The sleep function captures this object and the environment points at its registry, so a
  // TestEnv has to stay where it was constructed.
  explicit TestEnv(const Clock& clock) {
    env.timing.Source = &clock;
    env.timing.Sleep = [this](Duration d) { sleeps.push_back(d.ns / Duration::kMillisecond); };
    // Gives the greatest jitter allowed, 1999 for a range of 2000, so each recorded pause is
    // exactly 3999 ms.
    env.intn = [](int64_t n) { return n - 1; };
    env.status = [](config::Config&, std::string_view node, std::string_view sha, StartTime) {
      return "node: " + std::string(node) + "\nsha: " + std::string(sha) + "\n";
    };
    // A registry of its own keeps one test's conditions out of the process-wide registry and out
    // of the other tests.
    env.registry = &registry;
  }
  conditions::ConditionRegistry registry;
  std::vector<int64_t> sleeps;
  MasterEnv env;
};

// Packages are expensive to make; the tests share two, made once for the
// configuration above at the fake clock's time. Stored packages are named
// before that time, as the masters' clocks would have named them.
class MasterPass : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testutil::FakeClock clock;
    auto cfg = config::FromYAML(kMasterConfig);
    // Two packages from the same parameters let a test tell by the members which stored package
    // was picked.
    for (std::string* package : {&packageA, &packageB}) {
      auto made = gencert::GetMasterSecretsTgzArchive(prepareMasterSecretParams(*cfg), clock);
      ASSERT_TRUE(made) << made.error().text();
      *package = std::move(*made);
    }
  }
  static std::string packageA;
  static std::string packageB;

  // store is declared before test because TestEnv keeps the address of store.clock. The order also
  // makes the clock outlive the environment on destruction.
  std::shared_ptr<config::Config> cfg = config::FromYAML(kMasterConfig);
  MasterStore store;
  TestEnv test{store.clock};

  // Runs a whole pass with a fixed node name and checksum, so the status file's text is known:
  // "node: node-1" and "sha: abc123".
  Result<SecretsResult> pass() {
    return masterProcess(*cfg, "node-1", "abc123", StartTime{}, store.downloads, store.uploads,
                         test.env);
  }
};
std::string MasterPass::packageA;
std::string MasterPass::packageB;

FileSet members(const std::string& package) {
  // An unreadable package is reported as a failure of the test but still gives a set, an empty
  // one, so the caller's code can go on.
  auto files = extractTgz(package);
  EXPECT_TRUE(files) << files.error().text();
  return files ? *files : FileSet{};
}

TEST_F(MasterPass, EmptyStoreGeneratesThenAdoptsAndAnUnchangedStoreUploadsOnlyTheStatus) {
  // Can be computed ahead of the pass because the fake clock stands still: a recorded pause does
  // not advance it.
  const std::string name = getMasterSecretPackageName(store.clock.Now());
  auto result = pass();
  ASSERT_TRUE(result) << result.error().text();

  // One package made, then taken up after one pause of 2 to 4 seconds.
  EXPECT_THAT(test.sleeps, ElementsAre(3999));
  EXPECT_THAT(store.Names("data/master"),
              UnorderedElementsAre("data/master/" + name, "data/master/discovery-master-1.yaml",
                                   "data/master/status-master-agent-1.yaml"));
  auto package = store.Get("data/master/" + name);
  ASSERT_TRUE(package);
  const FileSet files = members(*package);
  EXPECT_EQ(result->Files, files);
  EXPECT_EQ(store.Get("data/node/node.tgz"), files.at("node.tgz"));
  EXPECT_EQ(store.Get("data/client/config"), files.at("config"));
  EXPECT_EQ(store.Get("data/node/discovery-master-1.yaml"), makeMasterAutodiscoveryFile(*cfg));
  EXPECT_EQ(store.Get("data/client/discovery-master-1.yaml"), makeMasterAutodiscoveryFile(*cfg));
  EXPECT_EQ(store.Get("data/master/status-master-agent-1.yaml"), "node: node-1\nsha: abc123\n");
  // Only this master is known, so each list has three slots with its address at index 1 and empty
  // text for masters 0 and 2.
  EXPECT_EQ(
      yaml::Write(Value(result->Runtime)),
      yaml::Write(Value(Value::Map{
          {"etcd_peer_addresses", Value(Value::List{Value(""), Value("10.0.0.2"), Value("")})},
          {"etcd_addresses",
           Value(Value::Map{{"nuvra_dynamic_master_discovery",
                             Value(Value::List{Value(""), Value("10.0.0.2"), Value("")})}})},
          {"master_addresses",
           Value(Value::Map{{"nuvra_dynamic_master_discovery",
                             Value(Value::List{Value(""), Value("10.0.0.2"), Value("")})}})}})));
  auto ready = test.registry.Get("NuvraAgentReady");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->Status, "True");

  // Nothing changed since: no pause, no new package, only the status file.
  store.uploaded.clear();
  test.sleeps.clear();
  // A package made now would get a different name, so the single upload expected below also shows
  // that none was made.
  store.clock.Advance(std::chrono::seconds(30));
  auto again = pass();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->Files, files);
  EXPECT_THAT(test.sleeps, IsEmpty());
  // The discovery files, node.tgz and the kubeconfig already match the store, which leaves the
  // status file as the only thing to write.
  ASSERT_EQ(store.uploaded.size(), 1u);
  EXPECT_EQ(store.uploaded[0].first, "data/master");
  EXPECT_THAT(store.uploaded[0].second, ElementsAre(Key("status-master-agent-1.yaml")));
}

TEST_F(MasterPass, LegacyPackageIsCopiedUnchangedThenUsed) {
  // The two legacy names differ in the year, and the greater one is taken over under its own name.
  // The older one holds no valid package, which does no harm because it is neither copied nor
  // read.
  store.Put("master/master-2019-12-31-23-59-59.tgz", packageA);
  store.Put("master/master-2018-01-01-00-00-00.tgz", "an older legacy package");
  auto result = pass();
  ASSERT_TRUE(result) << result.error().text();
  // The single pause separates the iteration that copies the package from the one that validates
  // and uses it.
  EXPECT_THAT(test.sleeps, ElementsAre(3999));
  EXPECT_EQ(store.Get("data/master/master-2019-12-31-23-59-59.tgz"), packageA);
  EXPECT_FALSE(store.Get("data/master/master-2018-01-01-00-00-00.tgz"));
  EXPECT_EQ(result->Files, members(packageA));
}

TEST_F(MasterPass, GreatestNameWinsAndOnlyItIsRead) {
  store.Put("data/master/master-2023-01-02-03-04-05.tgz", packageA);
  store.Put("data/master/master-2023-01-02-03-04-06.tgz", packageB);
  store.Put("data/master/discovery-master-0.yaml", discoveryFile(3, "10.0.0.1"));
  // Its name is greater than both current ones and its content is no package, so the pass would
  // fail if the legacy prefix were still consulted.
  store.Put("master/master-2030-01-01-00-00-00.tgz", "legacy packages are not read");
  auto result = pass();
  ASSERT_TRUE(result) << result.error().text();
  // No pause means that the first iteration accepted the package without replacing it.
  EXPECT_THAT(test.sleeps, IsEmpty());
  EXPECT_EQ(result->Files, members(packageB));
  EXPECT_EQ(store.Get("data/node/node.tgz"), members(packageB).at("node.tgz"));
  EXPECT_THAT(store.masterReads, Not(Contains("master-2023-01-02-03-04-05.tgz")));
  EXPECT_THAT(store.masterReads, Contains("discovery-master-0.yaml"));
  // Slot 0 comes from the peer's discovery file, slot 1 from this node's configuration, and slot 2
  // stays empty because master 2 left no file.
  EXPECT_EQ(result->Runtime.at("etcd_peer_addresses"),
            Value(Value::List{Value("10.0.0.1"), Value("10.0.0.2"), Value("")}));
}

TEST_F(MasterPass, UnreadableCurrentPackageIsReplacedFromTheNewestReadableOne) {
  // The names differ by one second, so the unreadable package is the current one and packageA is
  // the only fallback.
  store.Put("data/master/master-2023-01-02-03-04-05.tgz", packageA);
  store.Put("data/master/master-2023-01-02-03-04-06.tgz", "not a package");
  testutil::LogCapture logs;
  auto result = pass();
  ASSERT_TRUE(result) << result.error().text();
  // The older package becomes current again under a new name; the CA stays.
  EXPECT_EQ(store.Get("data/master/" + getMasterSecretPackageName(store.clock.Now())), packageA);
  EXPECT_EQ(result->Files, members(packageA));
}

// A package with some members changed (an empty content removes one).
std::string withMembers(const std::string& package, const FileSet& changes, const Clock& clock) {
  // Starts from a valid package so that a test damages just the members it names and leaves the
  // rest in working order.
  FileSet m = members(package);
  for (const auto& [name, content] : changes) {
    if (content.empty()) {
      m.erase(name);
    } else {
      m[name] = content;
    }
  }
  auto bytes = gencert::makeTgzArchive(m, 0600, clock);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : "";
}

// A current package whose CA member is damaged takes the cluster's CA back
// from an older package: every node keeps the CA it trusts.
TEST_F(MasterPass, ADamagedCAIsTakenBackFromAnOlderPackage) {
  const FileSet sound = members(packageA);
  // Covers three kinds of damage: a key that cannot be parsed, a well-formed key that does not
  // belong to the certificate, and a missing certificate. Each leaves the package itself readable,
  // so the check of the CA pair has to find it.
  const std::vector<std::pair<std::string, FileSet>> damages = {
      {"ca.key garbage", {{"ca.key", "garbage"}}},
      {"ca.key of another pair", {{"ca.key", sound.at("kubelet.key")}}},
      {"ca.crt missing", {{"ca.crt", ""}}},
  };
  for (const auto& [what, damage] : damages) {
    SCOPED_TRACE(what);
    // Each case needs a store of its own, because the repaired package of one case would otherwise
    // be the current one in the next.
    MasterStore s;
    TestEnv t{s.clock};
    s.Put("data/master/master-2023-01-02-03-04-05.tgz", packageA);
    s.Put("data/master/master-2023-01-02-03-04-06.tgz", withMembers(packageA, damage, s.clock));
    testutil::LogCapture logs;
    auto result =
        masterProcess(*cfg, "node-1", "abc123", StartTime{}, s.downloads, s.uploads, t.env);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->Files.at("ca.crt"), sound.at("ca.crt"));
    EXPECT_EQ(result->Files.at("ca.key"), sound.at("ca.key"));
    // The other certificates survive unchanged: the damaged package gets its CA back and is not
    // rebuilt from the ground up.
    EXPECT_EQ(result->Files.at("kubelet.crt"), sound.at("kubelet.crt"));
    auto repaired = s.Get("data/master/" + getMasterSecretPackageName(s.clock.Now()));
    ASSERT_TRUE(repaired);
    EXPECT_EQ(members(*repaired).at("ca.crt"), sound.at("ca.crt"));
    // The recovered CA must also reach the nodes, so the copy inside the published node.tgz is
    // looked at as well.
    EXPECT_EQ(members(s.Get("data/node/node.tgz").value_or("")).at("ca.crt"), sound.at("ca.crt"));
    EXPECT_THAT(logs.Text(), HasSubstr("ERROR: The cluster CA in the master package "
                                       "master-2023-01-02-03-04-06.tgz is not valid: "));
    EXPECT_THAT(logs.Text(), HasSubstr("The cluster CA is taken from the older master package "
                                       "master-2023-01-02-03-04-05.tgz"));
    EXPECT_THAT(logs.Text(), Not(HasSubstr("new CA")));
  }
}

TEST_F(MasterPass, ANewCAOnlyWhenNoneIsValidAnywhereAndItSaysSo) {
  const FileSet sound = members(packageA);
  store.Put("data/master/master-2023-01-02-03-04-06.tgz",
            withMembers(packageA, {{"ca.key", "garbage"}}, store.clock));
  // The held secrets are spoiled in a different way: the certificate is a readable one, but it is
  // the kubelet's and does not pair with ca.key. With no older package in the store, every source
  // of a valid CA is then exhausted.
  FileSet held = sound;
  held["ca.crt"] = sound.at("kubelet.crt");
  store.downloads.Held = [held] { return Result<FileSet>(held); };
  testutil::LogCapture logs;
  auto result = pass();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_NE(result->Files.at("ca.crt"), sound.at("ca.crt"));
  // Replacing the CA does not discard the rest: the tokens of the damaged package are carried
  // over.
  EXPECT_EQ(result->Files.at("known_tokens.csv"), sound.at("known_tokens.csv"));
  EXPECT_THAT(logs.Text(),
              AllOf(HasSubstr("WARN: Neither a master package nor the secrets this node holds have "
                              "a valid cluster CA (master-2023-01-02-03-04-06.tgz: "),
                    HasSubstr("making a new CA, which every node of the cluster must be given "
                              "anew")));
}

// A master whose clock lags the one that made the package keeps its CA.
TEST_F(MasterPass, ACAMadeTenMinutesAheadIsKept) {
  // The package is made by a clock ten minutes ahead of the one the pass uses, so from this
  // master's view it comes from the future.
  testutil::FakeClock ahead(store.clock.Now() + std::chrono::minutes(10));
  auto made = gencert::GetMasterSecretsTgzArchive(prepareMasterSecretParams(*cfg), ahead);
  ASSERT_TRUE(made) << made.error().text();
  store.Put("data/master/master-2023-01-02-03-04-05.tgz", *made);
  auto result = pass();
  ASSERT_TRUE(result) << result.error().text();
  // A repair would have changed the package and caused a pause, so an empty list shows that the CA
  // was accepted as it is.
  EXPECT_THAT(test.sleeps, IsEmpty());
  EXPECT_EQ(result->Files, members(*made));
}

// A store that shows no package, while the node holds the cluster's
// secrets: the master keeps its CA, publishes a package made from what it
// holds, and says so; it never re-keys the cluster.
TEST_F(MasterPass, AStoreThatLooksEmptyNeverReplacesTheCAThisNodeHolds) {
  const FileSet held = members(packageA);
  // Three ways in which a store can list no packages. The first two can still take an upload; in
  // the third a regular file occupies the directory's place and nothing can be stored.
  const std::vector<std::pair<std::string, std::function<void(MasterStore&)>>> stores = {
      {"empty", [](MasterStore& s) { std::filesystem::create_directories(s.Base()); }},
      {"its directory missing", [](MasterStore& s) { std::filesystem::remove_all(s.Base()); }},
      {"its directory a regular file",
       [](MasterStore& s) {
         std::filesystem::remove_all(s.Base());
         testutil::WriteFile(s.Base(), "not a directory");
       }},
  };
  for (const auto& [what, arrange] : stores) {
    SCOPED_TRACE(what);
    MasterStore s;
    // Applied after the store is constructed, so the operations are already bound when its
    // directory disappears or turns into a file.
    arrange(s);
    TestEnv t{s.clock};
    s.downloads.Held = [held] { return Result<FileSet>(held); };
    testutil::LogCapture logs;
    auto result =
        masterProcess(*cfg, "node-1", "abc123", StartTime{}, s.downloads, s.uploads, t.env);
    // The pass fails even where the package was stored, because the node has to report the state
    // of the store before it goes on.
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().text(), HasSubstr("The secret store holds no master package"));
    EXPECT_THAT(logs.Text(),
                HasSubstr("ERROR: The secret store holds no master package, although this node "
                          "holds the cluster's secrets with a valid CA"));
    EXPECT_THAT(logs.Text(), Not(HasSubstr("Generating a new master package candidate")));
    auto ready = t.registry.Get("NuvraAgentReady");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->Status, "False");
    // A failure ends the pass at once; the follow-up is left to the next cycle and not to another
    // iteration.
    EXPECT_THAT(t.sleeps, IsEmpty());
    // What went up is a package around the same CA and credentials.
    std::vector<std::string> packages;
    // Looks at the recorded uploads and not at the store, since in the third case nothing could be
    // stored. The discovery and status files do not begin with "master-" and are passed over.
    for (const auto& [prefix, files] : s.uploaded) {
      for (const auto& [name, content] : files) {
        if (name.starts_with("master-")) {
          EXPECT_EQ(members(content).at("ca.crt"), held.at("ca.crt"));
          EXPECT_EQ(members(content).at("basic_auth.csv"), held.at("basic_auth.csv"));
          packages.push_back(name);
        }
      }
    }
    EXPECT_EQ(packages.size(), 1u);
    // Only a package that was really stored can be found again, so the second pass is left out for
    // the regular file.
    if (what != "its directory a regular file") {
      // The next cycle finds it and goes on with the same CA.
      auto next =
          masterProcess(*cfg, "node-1", "abc123", StartTime{}, s.downloads, s.uploads, t.env);
      ASSERT_TRUE(next) << next.error().text();
      EXPECT_EQ(next->Files.at("ca.crt"), held.at("ca.crt"));
      EXPECT_EQ(t.registry.Get("NuvraAgentReady")->Status, "True");
    }
  }
}

TEST_F(MasterPass, DiscoverySwitch) {
  struct Case {
    std::string setting;  // "" leaves it unset
    bool on;
  };
  // Only the exact text "false" switches discovery off. "False" leaves it on, just like "true" or
  // no setting at all.
  for (const Case& c :
       std::vector<Case>{{"", true}, {"true", true}, {"False", true}, {"false", false}}) {
    SCOPED_TRACE(c.setting);
    MasterStore s;
    s.Put("data/master/master-2023-01-02-03-04-05.tgz", packageA);
    auto config = config::FromYAML(kMasterConfig);
    if (!c.setting.empty()) config->Set("nuvra^features^master_autodiscovery", Value(c.setting));
    MasterIteration it;
    // The function gives an optional error, so false means that the iteration succeeded. Calling
    // it directly leaves the collected sets open to inspection, without any upload.
    ASSERT_FALSE(masterProcessIteration(*config, s.downloads, s.clock, it));
    EXPECT_EQ(it.MasterUploads.contains("discovery-master-1.yaml"), c.on);
    EXPECT_EQ(it.NodeUploads.contains("discovery-master-1.yaml"), c.on);
    EXPECT_EQ(it.ClientUploads.contains("discovery-master-1.yaml"), c.on);
    // The etcd peers do not depend on the switch: without discovery the list still holds this
    // node's own address.
    EXPECT_TRUE(it.Runtime.contains("etcd_peer_addresses"));
    EXPECT_EQ(it.Runtime.contains("master_addresses"), c.on);
    EXPECT_EQ(it.Runtime.contains("etcd_addresses"), c.on);
  }
}

TEST_F(MasterPass, OwnDiscoveryFileIsSharedOnlyWhereItDiffers) {
  // The three prefixes are put into three states: "data/master" holds the same bytes, "data/node"
  // a differing file and "data/client" none. Just the last two need an upload.
  store.Put("data/master/master-2023-01-02-03-04-05.tgz", packageA);
  store.Put("data/master/discovery-master-1.yaml", makeMasterAutodiscoveryFile(*cfg));
  store.Put("data/node/discovery-master-1.yaml", "stale");
  MasterIteration it;
  ASSERT_FALSE(masterProcessIteration(*cfg, store.downloads, store.clock, it));
  EXPECT_FALSE(it.MasterUploads.contains("discovery-master-1.yaml"));
  EXPECT_TRUE(it.NodeUploads.contains("discovery-master-1.yaml"));
  EXPECT_TRUE(it.ClientUploads.contains("discovery-master-1.yaml"));
}

TEST_F(MasterPass, NegativeOrdinalPublishesNoStatusAndNoRuntime) {
  store.Put("data/master/master-2023-01-02-03-04-05.tgz", packageA);
  cfg->Set("node_ordinal", Value(-1));
  testutil::LogCapture logs;
  // The first round also publishes node.tgz and the kubeconfig; the second shows that the
  // discovery file goes up even when the rest is in place.
  for (int round = 0; round < 2; ++round) {
    store.uploaded.clear();
    auto result = pass();
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_THAT(result->Runtime, IsEmpty());
    // The filters never admit the ordinal -1, so it goes up every time.
    ASSERT_FALSE(store.uploaded.empty());
    // The master set is uploaded last in an iteration, so it is the last one recorded. Its only
    // entry is the discovery file, which shows that no status was added for the negative ordinal.
    EXPECT_EQ(store.uploaded.back().first, "data/master");
    EXPECT_THAT(store.uploaded.back().second, ElementsAre(Key("discovery-master--1.yaml")));
  }
  EXPECT_THAT(logs.Text(),
              HasSubstr("Incorrect master configutation: master_number=3, node_ordinal=-1"));
}

TEST_F(MasterPass, PackageChangingEveryIterationStopsTheCycle) {
  // A "data/master" that never shows its package: the legacy package is
  // copied again in every iteration.
  store.Put("master/master-2019-12-31-23-59-59.tgz", packageA);
  // Uploads still reach the store, but the listing hides them, so each iteration finds no current
  // package and copies the legacy one again.
  store.downloads.Master.List = [](const re2::RE2&) {
    return Result<std::vector<std::string>>(std::vector<std::string>{});
  };
  testutil::LogCapture logs;
  auto result = pass();
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().text(), HasSubstr("still changing after 5 iterations"));
  // The fifth iteration reaches the limit before its pause, which leaves four.
  EXPECT_EQ(test.sleeps.size(), 4u);
  EXPECT_THAT(logs.Text(), HasSubstr("still changing after 5 iterations"));
}

TEST_F(MasterPass, FailedIterationStillUploadsTheStatusAndReturnsEveryFailure) {
  store.Put("data/master/master-2023-01-02-03-04-05.tgz", packageA);
  // Makes the iteration itself fail, ahead of the package check, while the replaced master upload
  // below makes storing the status fail. The two errors arise at different stages and both must be
  // in the result.
  store.downloads.Client.List = [](const re2::RE2&) {
    return Result<std::vector<std::string>>(std::unexpected(Error("client listing failed")));
  };
  store.uploads.Master = [](const FileSet&) { return Status(std::unexpected(Error("no room"))); };
  auto result = pass();
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().text(),
              AllOf(HasSubstr("client listing failed"), HasSubstr("no room")));
  // A failed pass returns without a pause even though it has iterations left.
  EXPECT_THAT(test.sleeps, IsEmpty());
  // The condition holds the iteration's failure, not the master upload's.
  auto ready = test.registry.Get("NuvraAgentReady");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->Status, "False");
  EXPECT_THAT(ready->Message, AllOf(HasSubstr("client listing failed"), Not(HasSubstr("no room"))));
}

TEST(MasterRuntime, SlotsFromDiscoveryFilesAndInitialPeers) {
  struct Case {
    std::string name;
    // Appended after the base text, so a key given twice, such as node_address_ip, relies on the
    // later value winning.
    std::string config;  // added to the three-master configuration
    FileSet files;
    std::vector<std::string> etcd;     // etcd_peer_addresses
    std::vector<std::string> masters;  // the discovered master group
  };
  const std::vector<Case> cases = {
      {"no peer files", "", {}, {"", "10.0.0.2", ""}, {"", "10.0.0.2", ""}},
      {"peers found",
       "",
       {{"discovery-master-0.yaml", discoveryFile(3, "10.0.0.1")},
        {"discovery-master-2.yaml", discoveryFile(3, "10.0.0.3")}},
       {"10.0.0.1", "10.0.0.2", "10.0.0.3"},
       {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
      {"wrong number of masters and bad yaml ignored",
       "",
       {{"discovery-master-0.yaml", discoveryFile(5, "10.0.0.1")},
        {"discovery-master-2.yaml", "[not: a mapping"}},
       {"", "10.0.0.2", ""},
       {"", "10.0.0.2", ""}},
      {"a peer's own file for our slot is not read",
       "",
       {{"discovery-master-1.yaml", discoveryFile(3, "10.9.9.9")}},
       {"", "10.0.0.2", ""},
       {"", "10.0.0.2", ""}},
      {"initial peers override discovered etcd slots, never the own",
       "etcd_addresses_initial: [e0, e1, '']\n",
       {{"discovery-master-0.yaml", discoveryFile(3, "10.0.0.1")},
        {"discovery-master-2.yaml", discoveryFile(3, "10.0.0.3")}},
       {"e0", "10.0.0.2", "10.0.0.3"},
       {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
      {"node_address when there is no IP",
       "node_address_ip: ''\n",
       {{"discovery-master-0.yaml", "master_number: '3'\nnode_address: m0.example\n"}},
       {"m0.example", "m1.example", ""},
       {"m0.example", "m1.example", ""}},
  };
  // Covers the whole loop, because the warnings checked at the end come from one case in the
  // middle.
  testutil::LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config::FromYAML(std::string(kMasterConfig) + c.config);
    Value::Map runtime = masterProcessIterationCalculateFullMasterAutodiscoveryData(*cfg, c.files);
    Value::List etcd, masters;
    for (const auto& s : c.etcd) etcd.emplace_back(s);
    for (const auto& s : c.masters) masters.emplace_back(s);
    // The same list must appear twice, as the plain peer list and as the discovered group of
    // etcd_addresses, while the master group may differ from it.
    EXPECT_EQ(runtime.at("etcd_peer_addresses"), Value(etcd));
    EXPECT_EQ(runtime.at("etcd_addresses").AsMap().at("nuvra_dynamic_master_discovery"),
              Value(etcd));
    EXPECT_EQ(runtime.at("master_addresses").AsMap().at("nuvra_dynamic_master_discovery"),
              Value(masters));
  }
  EXPECT_THAT(logs.Text(), HasSubstr("Master auto-discovery file discovery-master-0.yaml contains "
                                     "unexpected number of masters 5 (expected 3); ignoring"));
  EXPECT_THAT(logs.Text(), HasSubstr("Master auto-discovery file discovery-master-2.yaml is "
                                     "formatted incorrectly; ignoring"));
}

TEST(MasterRuntime, GroupsGatheredFromPeers) {
  auto cfg = config::FromYAML(kMasterConfig);
  FileSet files = {
      {"discovery-master-0.yaml", discoveryFile(3, "10.0.0.1", "172.16.0.1", kPrivateGroup)},
      {"discovery-master-2.yaml", discoveryFile(3, "10.0.0.3", "172.16.0.3", kPrivateGroup)}};
  Value::Map runtime = masterProcessIterationCalculateFullMasterAutodiscoveryData(*cfg, files);
  EXPECT_EQ(runtime.at("master_addresses")
                .AsMap()
                .at("nuvra_dynamic_master_discovery_nuvra_aws_cloud_provider_private_ip"),
            Value(Value::List{Value("172.16.0.1"), Value("172.16.0.3")}));
}

TEST(MasterRuntime, BadMasterNumberOrOrdinalGivesNothing) {
  testutil::LogCapture logs;
  // Covers both ends of the range: no masters at all, an ordinal equal to the count (with three
  // masters the last valid one is 2), and a negative ordinal.
  for (const char* extra : {"master_number: 0\n", "node_ordinal: 3\n", "node_ordinal: -1\n"}) {
    auto cfg = config::FromYAML(std::string(kMasterConfig) + extra);
    EXPECT_THAT(masterProcessIterationCalculateFullMasterAutodiscoveryData(*cfg, {}), IsEmpty())
        << extra;
  }
  // An empty configuration gives 0 masters and the ordinal -1, the values that the logged message
  // shows.
  auto unset = config::New();
  EXPECT_THAT(masterProcessIterationCalculateFullMasterAutodiscoveryData(*unset, {}), IsEmpty());
  EXPECT_THAT(logs.Text(),
              HasSubstr("Incorrect master configutation: master_number=0, node_ordinal=-1"));
}

TEST(MasterNames, PackageNameAndGreatest) {
  // This second count is 2024-01-02 03:04:05 UTC. The expected name has zeros in front of the
  // single digits, which keeps names sortable as text.
  testutil::FakeClock clock(Clock::WallTime(std::chrono::seconds(1704164645)));
  EXPECT_EQ(getMasterSecretPackageName(clock.Now()), "master-2024-01-02-03-04-05.tgz");

  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> want;
  };
  // The same pair is listed in both orders, since the choice must not depend on the listing's
  // order. In the last case the two 2099 names sort higher by year but lie below a directory or
  // end in ".bak", so the 2024 package is chosen.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"discovery-master-0.yaml", "status-master-agent-0.yaml"}, std::nullopt},
      {{"master-2024-01-02-03-04-05.tgz", "master-2024-01-02-03-04-06.tgz"},
       "master-2024-01-02-03-04-06.tgz"},
      {{"master-2024-01-02-03-04-06.tgz", "master-2024-01-02-03-04-05.tgz"},
       "master-2024-01-02-03-04-06.tgz"},
      {{"master-2024.tgz", "sub/master-2099.tgz", "master-2099.tgz.bak"}, "master-2024.tgz"},
  };
  for (const Case& c : cases) EXPECT_EQ(findMasterPackage(c.names), c.want);
}

TEST(MasterParams, FromTheConfiguration) {
  auto cfg = config::FromYAML(kMasterConfig);
  gencert::MasterSecretParams p = prepareMasterSecretParams(*cfg);
  EXPECT_EQ(p.ClusterName, "test-cluster");
  EXPECT_EQ(p.K8sVersion, "1.17.17");
  // The port is taken from the configuration, while the version, the DNS domain and the service
  // address expected here are defaults because kMasterConfig does not set them.
  EXPECT_THAT(p.MasterAddresses, ElementsAre("10.0.0.1:6443", "10.0.0.2:6443", "10.0.0.3:6443"));
  EXPECT_THAT(p.ApiserverSANs,
              ElementsAre("10.0.0.1", "10.0.0.2", "10.0.0.3", "kubernetes", "kubernetes.default",
                          "kubernetes.default.svc", "kubernetes.default.svc.cluster.local",
                          "127.0.0.1", "100.64.0.1"));
  EXPECT_THAT(p.EtcdSANs, ElementsAre("10.0.0.1", "10.0.0.2", "10.0.0.3", "127.0.0.1"));

  // Without masters and without a port, the loopback address and 443 are used together.
  auto bare = config::FromYAML("cluster: {name: c}\n");
  EXPECT_THAT(prepareMasterSecretParams(*bare).MasterAddresses, ElementsAre("127.0.0.1:443"));
}

TEST(DiscoveryFile, WrittenSortedAndReadLeniently) {
  auto cfg = config::FromYAML(kMasterConfig);
  // The exact text matters, because a master compares its file byte for byte to decide on an
  // upload; a change in key order or quoting would make it rewrite the file.
  EXPECT_EQ(makeMasterAutodiscoveryFile(*cfg),
            "location: zone-a\n"
            "master_number: 3\n"
            "node_address: m1.example\n"
            "node_address_ip: 10.0.0.2\n"
            "node_addresses:\n"
            "  nuvra_aws_cloud_provider_private_ip:\n"
            "  - 10.0.0.2\n"
            "node_group: masters\n"
            "node_ordinal: 1\n");
  auto back = parseMasterAutodiscoveryFile(makeMasterAutodiscoveryFile(*cfg));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->MasterNumber, 3);
  EXPECT_EQ(back->NodeOrdinal, 1);
  EXPECT_EQ(back->Address(), "10.0.0.2");
  EXPECT_EQ(back->Location, "zone-a");
  EXPECT_EQ(back->NodeGroup, "masters");

  // Each value is off in its own way: the text '4' converts to 4, a list in place of a number
  // gives 0, and a number in place of the address groups gives an empty map. None of them makes
  // the file as a whole invalid.
  auto lenient = parseMasterAutodiscoveryFile(
      "master_number: '4'\nnode_ordinal: [1]\nnode_address: m.example\nnode_addresses: 7\n");
  ASSERT_TRUE(lenient) << lenient.error().text();
  EXPECT_EQ(lenient->MasterNumber, 4);
  EXPECT_EQ(lenient->NodeOrdinal, 0);
  EXPECT_EQ(lenient->Address(), "m.example");
  EXPECT_THAT(lenient->NodeAddresses, IsEmpty());

  // An empty text counts as an empty mapping and is accepted. A list at the top level and broken
  // YAML are the two kinds of input that are refused.
  EXPECT_TRUE(parseMasterAutodiscoveryFile(""));
  EXPECT_FALSE(parseMasterAutodiscoveryFile("- a list\n"));
  EXPECT_FALSE(parseMasterAutodiscoveryFile("key: [unclosed\n"));
}

}  // namespace
}  // namespace nuvra::secrets
