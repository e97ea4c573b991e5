/*
 * Runs the bare-metal provider against a temporary host root and checks the configuration keys,
 * files and modes it leaves behind. The fixture makes a fresh provider for each call to
 * Provider(), so whatever carries over between steps has to come from cfg_ or the disk. The
 * recording runner is there to show that no shell command is issued. Failure cases put an obstacle
 * in the file system or replace a file operation, then check that box.properties stays absent.
 */
#include "agent/pkg/dist/cloud-provider/bare.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/pkg/dist/cloud-provider/node_identifier.h"
#include "agent/pkg/dist/cloud-provider/test_util.h"

namespace nuvra::cloud_provider {
namespace {

using testing::RecordingRunner;
namespace stdfs = std::filesystem;

class BareProvider : public testing::HostRoot {
 protected:
  std::unique_ptr<NuvraCloudProvider> Provider() {
    auto p = bareNuvraCloudProviderFactory(runner_.Context(), *cfg_);
    EXPECT_TRUE(p);
    return std::move(*p);
  }
  // Sets the two keys that decide whether etcd storage is prepared: InitInstance looks at
  // is_master alone, SeederInitPersistence at both.
  void Master(const std::string& store) {
    cfg_->SetMerge("is_master", Value(true));
    cfg_->SetMerge("secret_provider^type", Value(store));
  }

  RecordingRunner runner_;
};

TEST_F(BareProvider, InitConfigFillsIdentityAndAddresses) {
  cfg_->SetMerge("nuvra_cloud_provider^secondary_ip", Value("10.0.0.5"));
  cfg_->SetMerge("node_group", Value("workers"));
  // A negative ordinal counts as unset, so -1 would be replaced if this provider had a source for
  // it.
  cfg_->SetMerge("node_ordinal", Value(int64_t{-1}));
  // The trailing newline must be gone before validation, because the identifier pattern admits no
  // newline and a rejected value would be replaced by a generated one.
  Write("var/lib/nuvra/nuvra-node-identifier", "node-7\n");

  ASSERT_TRUE(Provider()->InitConfig(*cfg_));
  EXPECT_EQ(cfg_->GetString("node_address"), "10.0.0.5");
  EXPECT_EQ(cfg_->GetString("node_identifier"), "node-7");
  EXPECT_EQ(cfg_->GetStringSlice("node_addresses^nuvra_secondary_ip"),
            std::vector<std::string>{"10.0.0.5"});
  // Bare metal has no source for the rest.
  EXPECT_EQ(cfg_->GetString("node_group"), "workers");
  EXPECT_EQ(cfg_->GetInt("node_ordinal"), -1);
  EXPECT_TRUE(runner_.commands.empty());
}

TEST_F(BareProvider, InitConfigWorksOnTheConfigurationItIsGiven) {
  // The provider was made with cfg_, but the load hands it another one.
  auto loading = config::New();
  loading->SetMerge("nuvra^fixed^var_lib_dir", Value(Path("var/lib")));
  loading->SetMerge("nuvra_cloud_provider^secondary_ip", Value("10.0.0.9"));
  ASSERT_TRUE(Provider()->InitConfig(*loading));
  EXPECT_EQ(loading->GetString("node_address"), "10.0.0.9");
  // No identifier file exists under this root, so one is generated: 32 hex digits and 4 dashes
  // make 36 characters.
  EXPECT_EQ(loading->GetString("node_identifier").size(), 36u);
  EXPECT_EQ(cfg_->GetString("node_address"), "");
  EXPECT_EQ(cfg_->GetString("node_identifier"), "");
}

TEST_F(BareProvider, InitConfigIdentifierFailure) {
  // A dangling link where the directory belongs: the file reads as
  // missing, but the directory cannot be made.
  stdfs::create_directories(root_ / "var/lib");
  stdfs::create_symlink(root_ / "nowhere/nuvra", root_ / "var/lib/nuvra");
  auto st = Provider()->InitConfig(*cfg_);
  ASSERT_FALSE(st);
  // The check stops at the prefix because what follows is the text of the underlying file system
  // error.
  EXPECT_TRUE(st.error().text().starts_with(
      "Cannot initialize node_identifier based on a local file: Error saving nuvra node "
      "identifier locally: "))
      << st.error().text();
}

// is_master is left unset here, so InitInstance skips the etcd directory and goes straight to
// box.properties.
TEST_F(BareProvider, WorkerInstanceGetsOnlyTheMarker) {
  auto provider = Provider();
  ASSERT_TRUE(provider->InitInstance());
  EXPECT_TRUE(Exists("srv/kubernetes/box.properties"));
  EXPECT_FALSE(Exists("mnt/master-pd"));
  ASSERT_TRUE(provider->SeederInitPersistence());
  ASSERT_TRUE(provider->SeederInitInstance());
  EXPECT_FALSE(Exists("mnt/master-pd"));
  EXPECT_TRUE(runner_.commands.empty());
}

TEST_F(BareProvider, MasterInstancePreparesEtcdDirectory) {
  Master("dir");
  ASSERT_TRUE(Provider()->InitInstance());
  // The mode is checked exactly, so the directory has to come out as 0755 and not something
  // narrower or wider.
  EXPECT_EQ(Mode("mnt/master-pd"), 0755u);
  EXPECT_EQ(Read("mnt/master-pd/data-store-ready"), "");
  EXPECT_EQ(Read("srv/kubernetes/box.properties"), "");
  EXPECT_TRUE(runner_.commands.empty());
}

TEST_F(BareProvider, SeederPersistenceOnlyForMastersWithAgentStore) {
  struct Case {
    const char* name;
    bool master;
    std::string store;
    bool prepares;
  };
  const std::vector<Case> cases = {
      {"master, agent store", true, "nuvraagent", true},
      {"master, directory store", true, "dir", false},
      {"master, store name in capitals", true, "NuvraAgent", false},
      {"worker, agent store", false, "nuvraagent", false},
  };
  for (const Case& c : cases) {
    // Clears what an earlier case prepared; otherwise the marker from the first case would still
    // be there when the later ones expect none.
    stdfs::remove_all(root_ / "mnt");
    cfg_->SetMerge("is_master", Value(c.master));
    cfg_->SetMerge("secret_provider^type", Value(c.store));
    ASSERT_TRUE(Provider()->SeederInitPersistence()) << c.name;
    EXPECT_EQ(Exists("mnt/master-pd/data-store-ready"), c.prepares) << c.name;
    EXPECT_FALSE(Exists("srv/kubernetes/box.properties")) << c.name;
  }
}

TEST_F(BareProvider, SeederThenAgentOnTheSameBoot) {
  Master("nuvraagent");
  ASSERT_TRUE(Provider()->SeederInitPersistence());
  ASSERT_TRUE(Provider()->SeederInitInstance());
  EXPECT_TRUE(Exists("mnt/master-pd/data-store-ready"));
  // Stands for data etcd wrote between the seeder's run and the agent's.
  Write("mnt/master-pd/member/snap", "etcd data");

  // The agent prepares the same directory a second time, so creating it and rewriting the ready
  // marker must leave existing contents alone.
  ASSERT_TRUE(Provider()->InitInstance());
  EXPECT_TRUE(Exists("srv/kubernetes/box.properties"));
  EXPECT_EQ(Read("mnt/master-pd/member/snap"), "etcd data");
}

TEST_F(BareProvider, InterruptedInstancePreparationLeavesNoMarker) {
  Master("dir");
  // Something in the way of the etcd directory makes the preparation fail.
  Write("mnt", "not a directory");
  // A regular file at "mnt" means "mnt/master-pd" cannot be created, so InitInstance returns
  // before it reaches the completion marker.
  auto st = Provider()->InitInstance();
  ASSERT_FALSE(st);
  EXPECT_FALSE(Exists("srv/kubernetes/box.properties"));

  // The next start finds no marker and runs the whole preparation again.
  stdfs::remove(root_ / "mnt");
  ASSERT_TRUE(Provider()->InitInstance());
  EXPECT_TRUE(Exists("mnt/master-pd/data-store-ready"));
  EXPECT_TRUE(Exists("srv/kubernetes/box.properties"));
}

TEST_F(BareProvider, FailingReadyMarkerFailsPreparation) {
  Master("dir");
  // Built as the concrete type, since the replaceable os member is not part of the
  // NuvraCloudProvider interface that the factory returns.
  BareNuvraCloudProvider provider(runner_.Context(), *cfg_);
  // This replacement fails whichever file is written first. The path in the expected error
  // therefore proves that data-store-ready is attempted before box.properties.
  provider.os.IoutilWriteFile = [](const std::string& path, std::string_view,
                                   fs::FileMode) -> Status {
    return std::unexpected(Error::Errno(ENOSPC, "open", path));
  };
  auto st = provider.InitInstance();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "open " + Path("mnt/master-pd/data-store-ready") + ": no space left on device");
  EXPECT_FALSE(Exists("srv/kubernetes/box.properties"));
}

}  // namespace
}  // namespace nuvra::cloud_provider
