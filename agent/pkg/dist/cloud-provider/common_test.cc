/*
 * Checks the steps shared by the providers against a test root directory, with shell commands
 * recorded and answered by the test instead of run. The identifier tests follow a node's name from
 * configuration or file into node_identifier, and the mount tests follow one device through
 * listing, unmounting and the mount script. A test changes the configuration, files or canned
 * answers first and then makes the call, because the code under test reads them at that moment.
 * The exact command list is often the main evidence, since it shows where a run stopped.
 */
#include "agent/pkg/dist/cloud-provider/common.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "agent/pkg/dist/cloud-provider/bare.h"
#include "agent/pkg/dist/cloud-provider/node_identifier.h"
#include "agent/pkg/dist/cloud-provider/test_util.h"
#include "agent/pkg/utils/strings.h"

namespace nuvra::cloud_provider {
namespace {

using testing::HostRoot;
using testing::RecordingRunner;
namespace stdfs = std::filesystem;

TEST(NodeIdentifier, Validity) {
  struct Case {
    std::string id;
    bool valid;
  };
  // Two literals need care. "\xc3\xb6" is split from "de" because d and e are hex digits and would
  // be read as part of the escape. The last case passes its length, 5, since a plain literal would
  // end at the NUL and leave the valid "no".
  const std::vector<Case> cases = {
      {"node-1", true},
      {"a", true},
      {"7", true},
      {"ip-10-0-0-5.eu-west-1.compute.internal", true},
      {"Node.A-b", true},
      {std::string(253, 'a'), true},
      {std::string(254, 'a'), false},
      {"", false},
      {"-node", false},
      {".node", false},
      {"node_1", false},
      {"node 1", false},
      {"node-1\n", false},
      {"n\xc3\xb6"
       "de",
       false},
      {std::string("no\0de", 5), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nodeIdentifierValid(c.id), c.valid) << Quote(c.id);
  }
}

TEST(NodeIdentifier, GeneratedIsLowerCaseVersion4UUID) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; i++) {
    const std::string id = generateNodeIdentifier();
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t k = 0; k < id.size(); k++) {
      // The groups are 8, 4, 4, 4 and 12 digits long, which puts hyphens at 8, 13, 18 and 23 and
      // makes 36 characters.
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(id[k], '-') << id;
      } else {
        ASSERT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
      }
    }
    // Index 14 opens the third group and holds the version. Index 19 opens the fourth, where the
    // variant fixes the top two bits to 10, leaving only 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_TRUE(nodeIdentifierValid(id)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so one repeated identifier would leave fewer than 64.
  EXPECT_EQ(seen.size(), 64u);
}

using IdentifierFile = HostRoot;

constexpr const char* kIdFile = "var/lib/nuvra/nuvra-node-identifier";

// Surrounding white space is dropped from the value only; the file keeps its exact bytes.
TEST_F(IdentifierFile, ValidIdentifierIsUsedAndFileKept) {
  Write(kIdFile, "  node-1 \n");
  ASSERT_TRUE(initConfigNodeIdentifierFromFile(*cfg_));
  EXPECT_EQ(cfg_->GetString("node_identifier"), "node-1");
  EXPECT_EQ(Read(kIdFile), "  node-1 \n");
}

TEST_F(IdentifierFile, InvalidIdentifierIsReplaced) {
  // The first value breaks the rule on the leading character, the second is one byte over the
  // limit of 253.
  for (const std::string& bad : {std::string("-node-1"), std::string(254, 'x')}) {
    // Each pass needs a fresh configuration: the first fills node_identifier, and with that set
    // the second would succeed without looking at the file.
    cfg_ = config::New();
    cfg_->SetMerge("nuvra^fixed^var_lib_dir", Value(Path("var/lib")));
    Write(kIdFile, bad);
    ASSERT_TRUE(initConfigNodeIdentifierFromFile(*cfg_));
    const std::string id = cfg_->GetString("node_identifier");
    EXPECT_EQ(id.size(), 36u) << id;
    EXPECT_TRUE(nodeIdentifierValid(id));
    EXPECT_EQ(Read(kIdFile), id);
  }
}

TEST_F(IdentifierFile, MissingFileGetsNewIdentifier) {
  ASSERT_TRUE(initConfigNodeIdentifierFromFile(*cfg_));
  const std::string id = cfg_->GetString("node_identifier");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(Read(kIdFile), id);
  EXPECT_EQ(Mode("var/lib/nuvra"), 0755u);
  EXPECT_EQ(Mode(kIdFile), 0644u);

  // The next load of the node finds the same identifier.
  auto next = config::New();
  next->SetMerge("nuvra^fixed^var_lib_dir", Value(Path("var/lib")));
  ASSERT_TRUE(initConfigNodeIdentifierFromFile(*next));
  EXPECT_EQ(next->GetString("node_identifier"), id);
}

TEST_F(IdentifierFile, ConfiguredIdentifierLeavesFileAlone) {
  Write(kIdFile, "-not-valid");
  // A configured identifier wins before the file is considered, so even invalid content is not
  // replaced.
  cfg_->SetMerge("node_identifier", Value("configured-1"));
  ASSERT_TRUE(initConfigNodeIdentifierFromFile(*cfg_));
  EXPECT_EQ(cfg_->GetString("node_identifier"), "configured-1");
  EXPECT_EQ(Read(kIdFile), "-not-valid");

  // With no file, none is made either.
  stdfs::remove(root_ / kIdFile);
  ASSERT_TRUE(initConfigNodeIdentifierFromFile(*cfg_));
  EXPECT_FALSE(Exists(kIdFile));
}

// Only a missing file or invalid content may lead to a new identifier. A file that cannot be read
// is an error, since it may hold the identity the node already has.
TEST_F(IdentifierFile, ReadFailure) {
  stdfs::create_directories(root_ / kIdFile);  // a directory cannot be read as a file
  auto st = initConfigNodeIdentifierFromFile(*cfg_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with(
      "Error reading node identifier locally: Cannot read nuvra node identifier from a file \"" +
      Path(kIdFile) + "\": "))
      << st.error().text();
  EXPECT_EQ(cfg_->GetString("node_identifier"), "");
}

TEST_F(IdentifierFile, WriteFailureLeavesConfigurationUnchanged) {
  // A dangling link where the directory belongs: the file reads as
  // missing, but the directory cannot be made.
  stdfs::create_directories(root_ / "var/lib");
  // Making the directory fails because the link already occupies its name, while its target does
  // not exist.
  stdfs::create_symlink(root_ / "nowhere/nuvra", root_ / "var/lib/nuvra");
  auto st = initConfigNodeIdentifierFromFile(*cfg_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("Error saving nuvra node identifier locally: "))
      << st.error().text();
  // The identifier reaches the configuration only once it is saved; otherwise the node would run
  // under a name that its next load could not find.
  EXPECT_EQ(cfg_->GetString("node_identifier"), "");
}

TEST_F(IdentifierFile, ReadThroughTheConfigurationsFileSystem) {
  cfg_->SetFs(fs::NewMemFs());
  ASSERT_TRUE(cfg_->FileSystem()->MkdirAll(Path("var/lib/nuvra"), 0755));
  ASSERT_TRUE(cfg_->FileSystem()->WriteFile(Path(kIdFile), "\tmem-node\n", 0644));
  auto id = ReadLocalNodeIdentifier(*cfg_);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "mem-node");
  // The host has no such file, so the value can only have come from the in-memory file system.
  EXPECT_FALSE(Exists(kIdFile));
}

using SecondaryAddress = HostRoot;

TEST_F(SecondaryAddress, FillsNodeAddressAndAutodiscoveryList) {
  struct Case {
    const char* name;
    std::string secondary;
    std::string nodeAddress;
    std::string wantNodeAddress;
    std::vector<std::string> wantList;
  };
  const std::vector<Case> cases = {
      {"address already set", "10.0.0.5", "node-1.example.com", "node-1.example.com", {"10.0.0.5"}},
      {"address empty", "10.0.0.5", "", "10.0.0.5", {"10.0.0.5"}},
      {"no secondary", "", "", "", {}},
      {"no secondary, address set", "", "10.1.1.1", "10.1.1.1", {}},
  };
  for (const Case& c : cases) {
    auto cfg = config::New();
    cfg->SetMerge("node_address", Value(c.nodeAddress));
    cfg->SetMerge("nuvra_cloud_provider^secondary_ip", Value(c.secondary));
    initConfigNodeAddressFromSecondaryIP(*cfg);
    saveAddressesForAutodiscovery(*cfg);
    EXPECT_EQ(cfg->GetString("node_address"), c.wantNodeAddress) << c.name;
    EXPECT_EQ(cfg->GetStringSlice("node_addresses^nuvra_secondary_ip"), c.wantList) << c.name;
    // Without a secondary address the key must stay unset. An empty list would pass the comparison
    // above, so the type is checked too.
    EXPECT_EQ(cfg->Get("node_addresses^nuvra_secondary_ip").IsList(), !c.wantList.empty())
        << c.name;
  }
}

// mountPrepareEtcdStorage against a runner that answers like findmnt and
// the mount script would.
class EtcdMount : public HostRoot {
 protected:
  void SetUp() override {
    HostRoot::SetUp();
    // A plain empty file is enough for a device here, because the mount script that would use it
    // is not run.
    Write("dev/xvdf", "");
    device_ = Path("dev/xvdf");
    mountPoint_ = Path("mnt/master-pd");
    logFile_ = Path("var/log/nuvra/master-pd-mount.log");
    // The answers read the members at call time, so a test can change the device or a flag after
    // SetUp.
    runner_.answer = [this](const std::string& command, std::string& out) -> Status {
      // This branch must come before the general findmnt one, which would also match. It succeeds
      // even with empty output, as the real line does through its "|| true".
      if (command.starts_with("findmnt") && command.find(device_) != std::string::npos) {
        out = deviceMountedAt_;
        return OkStatus();
      }
      if (command.starts_with("findmnt")) {
        if (pathIsMountPoint_) {
          out = mountPoint_;
          return OkStatus();
        }
        // findmnt exits with 1 when it finds nothing, which here means the path is free.
        return std::unexpected(Error("exit status 1"));
      }
      if (command.starts_with("umount")) {
        // The umount line ends in "|| true", which hides an ordinary umount failure. An error can
        // then only mean that the shell itself was stopped.
        if (umountFails_) return std::unexpected(Error("signal: killed"));
        return OkStatus();
      }
      if (scriptFails_) return std::unexpected(Error("exit status 1"));
      return OkStatus();
    };
  }

  // Plain quotes suit paths without a quote character; the test with hostile names calls
  // QuoteArgumentForShell instead.
  std::string Findmnt(const std::string& target) const {
    return "findmnt --list -o TARGET --noheadings '" + target + "'";
  }

  Status Mount() {
    BareNuvraCloudProvider provider(runner_.Context(), *cfg_);
    return provider.mountPrepareEtcdStorage(device_);
  }

  RecordingRunner runner_;
  std::string device_, mountPoint_, logFile_;
  // What findmnt prints for the device: empty when it is not mounted, one line for each mount
  // point otherwise.
  std::string deviceMountedAt_;
  bool pathIsMountPoint_ = false;
  bool umountFails_ = false;
  bool scriptFails_ = false;
};

TEST_F(EtcdMount, FreshDeviceIsMounted) {
  ASSERT_TRUE(Mount());
  const std::vector<std::string> want = {
      Findmnt(device_) + " || true",
      Findmnt(mountPoint_),
      "umount -f '" + mountPoint_ + "'  &> /dev/null || true",
      "'" + Path("opt/nuvra/bin/safe-format-and-mount.sh") + "' -m 'mkfs.ext4 -F' '" + device_ +
          "' '" + mountPoint_ + "' &> '" + logFile_ + "'",
  };
  // Comparing the whole list fixes the order as well: both listings come before the forced
  // unmount, and the script runs last.
  EXPECT_EQ(runner_.commands, want);
  EXPECT_EQ(Mode("mnt/master-pd"), 0755u);
  EXPECT_EQ(Mode("var/log/nuvra"), 0755u);
  EXPECT_TRUE(Exists("mnt/master-pd/data-store-ready"));
  EXPECT_EQ(Read("mnt/master-pd/data-store-ready"), "");
  EXPECT_EQ(Mode("mnt/master-pd/data-store-ready"), 0644u);  // 0666 under the umask 022
}

TEST_F(EtcdMount, AlreadyMountedAtEtcdPathChangesNothing) {
  deviceMountedAt_ = mountPoint_;
  ASSERT_TRUE(Mount());
  EXPECT_EQ(runner_.commands, std::vector<std::string>{Findmnt(device_) + " || true"});
  // The early return comes before the marker is written, so its absence shows that nothing further
  // happened.
  EXPECT_FALSE(Exists("mnt/master-pd/data-store-ready"));
}

TEST_F(EtcdMount, PathWithTrailingSlashCountsAsTheSamePlace) {
  // findmnt prints the path without the slash, so comparing the raw strings would report a wrong
  // path.
  cfg_->SetMerge("etcd_storage^path", Value(mountPoint_ + "/"));
  deviceMountedAt_ = mountPoint_;
  ASSERT_TRUE(Mount());
  EXPECT_EQ(runner_.commands.size(), 1u);
}

TEST_F(EtcdMount, EmptyEtcdPathIsNoPlaceToBeMountedAt) {
  // An unmounted device and an empty path both list as "": that is no
  // sign of a prepared store.
  cfg_->SetMerge("etcd_storage^path", Value(""));
  // If the two empty strings counted as a match, the call would succeed after one command. The
  // failing script shows that all four steps were reached.
  scriptFails_ = true;
  EXPECT_FALSE(Mount());
  EXPECT_EQ(runner_.commands.size(), 4u);
}

TEST_F(EtcdMount, MountedElsewhere) {
  for (const std::string& where : {std::string("/mnt/other"), std::string("/mnt/a\n/mnt/b")}) {
    // The runner keeps adding to its list, so without this the second pass would count two
    // commands.
    runner_.commands.clear();
    deviceMountedAt_ = where;
    auto st = Mount();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "!!! etcd data volume is mounted at the wrong path: " + where);
    EXPECT_EQ(runner_.commands.size(), 1u);
  }
}

TEST_F(EtcdMount, EtcdPathUsedByAnotherMount) {
  pathIsMountPoint_ = true;
  auto st = Mount();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "!!! Path " + mountPoint_ +
                                   " is already used as a mount point, cannot mount etcd data "
                                   "device " +
                                   device_);
  // Nothing was unmounted.
  EXPECT_EQ(runner_.commands.size(), 2u);
}

TEST_F(EtcdMount, MissingDevice) {
  device_ = Path("dev/none");
  auto st = Mount();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "!!! etcd data volume block device is not found at " + device_);
  // The device is looked for before any command runs.
  EXPECT_TRUE(runner_.commands.empty());
}

TEST_F(EtcdMount, FailingScriptNamesTheLog) {
  scriptFails_ = true;
  auto st = Mount();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "master-pd mount failed, review \"" + logFile_ + "\"");
  EXPECT_FALSE(Exists("mnt/master-pd/data-store-ready"));
  // The mount point is created before the script runs, so it remains after a failure; the marker
  // needs a successful script.
  EXPECT_TRUE(Exists("mnt/master-pd"));
}

TEST_F(EtcdMount, UnmountRunnerFailureStops) {
  umountFails_ = true;
  auto st = Mount();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "signal: killed");
  // The third command is the unmount, so the script was not started.
  EXPECT_EQ(runner_.commands.size(), 3u);
}

TEST_F(EtcdMount, ValuesStayOneShellWord) {
  // Paths from a cloud or the configuration must not be able to add
  // commands to the lines they are placed in.
  Write("dev/x'; touch pwned; '", "");
  // This name closes a single quote and adds a command, while the path below uses command
  // substitution; correct quoting keeps each as literal text.
  device_ = Path("dev/x'; touch pwned; '");
  cfg_->SetMerge("etcd_storage^path", Value(Path("mnt/$(touch pwned)")));
  ASSERT_TRUE(Mount());
  ASSERT_EQ(runner_.commands.size(), 4u);
  EXPECT_EQ(runner_.commands[0], "findmnt --list -o TARGET --noheadings " +
                                     utils::QuoteArgumentForShell(device_) + " || true");
  EXPECT_EQ(runner_.commands[1], "findmnt --list -o TARGET --noheadings " +
                                     utils::QuoteArgumentForShell(Path("mnt/$(touch pwned)")));
  EXPECT_NE(runner_.commands[3].find(utils::QuoteArgumentForShell(device_)), std::string::npos);
}

using Marker = HostRoot;

TEST_F(Marker, WrittenEmptyWithItsDirectory) {
  RecordingRunner runner;
  BareNuvraCloudProvider provider(runner.Context(), *cfg_);
  ASSERT_TRUE(provider.markConfigurationComplete());
  EXPECT_EQ(Read("srv/kubernetes/box.properties"), "");
  EXPECT_EQ(Mode("srv/kubernetes/box.properties"), 0644u);
  EXPECT_TRUE(provider.SeederInitInstance());
  // Neither the marker nor the seeder's instance step goes through the shell.
  EXPECT_TRUE(runner.commands.empty());
}

TEST_F(Marker, WriteFailureIsReturned) {
  // A regular file where the parent directory belongs makes the write fail.
  Write("srv/kubernetes", "not a directory");
  RecordingRunner runner;
  BareNuvraCloudProvider provider(runner.Context(), *cfg_);
  EXPECT_FALSE(provider.markConfigurationComplete());
}

}  // namespace
}  // namespace nuvra::cloud_provider
