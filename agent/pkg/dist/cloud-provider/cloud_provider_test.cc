/*
 * Covers the choice of provider by type, the shared text patterns, and ConfigInitializer running
 * inside a real configuration load. The factory tests use a recording runner to show that a lookup
 * runs no command. The load tests keep the configuration's files in memory and register a second
 * callback after ConfigInitializer, which reveals both what the provider merged and whether a
 * failure stopped the load.
 */
#include "agent/pkg/dist/cloud-provider/cloud_provider.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/cloud-provider/aws.h"
#include "agent/pkg/dist/cloud-provider/bare.h"
#include "agent/pkg/dist/cloud-provider/test_util.h"
#include "agent/pkg/dist/cloud-provider/vsphere.h"
#include "platform/fs/fs.h"

namespace nuvra::cloud_provider {
namespace {

using testing::RecordingRunner;

TEST(Factories, TheSixTypes) {
  std::vector<std::string> types;
  for (const auto& [type, factory] : cloudProviderFactories()) {
    types.push_back(type);
    // An empty std::function converts to false, so this catches a type listed without a factory.
    EXPECT_TRUE(factory) << type;
  }
  // The table is a std::map, so the types come out in key order and can be compared with a sorted
  // list.
  EXPECT_EQ(types, (std::vector<std::string>{"aws", "azure", "bare", "gce", "vcd", "vsphere"}));
}

TEST(Factories, Lookup) {
  struct Case {
    std::string type;
    std::string wantError;  // empty: a bare-metal provider
  };
  // Lookup is exact: a capital letter or a stray space makes the type unknown. The last two rows
  // name known types whose factories fail, and their errors must come back without an added
  // prefix.
  const std::vector<Case> cases = {
      {"bare", ""},
      {"AWS", "Unknown nuvra_cloud_provider.type 'AWS'"},
      {"Bare", "Unknown nuvra_cloud_provider.type 'Bare'"},
      {"bare ", "Unknown nuvra_cloud_provider.type 'bare '"},
      {" bare", "Unknown nuvra_cloud_provider.type ' bare'"},
      {"", "Unknown nuvra_cloud_provider.type ''"},
      {"openstack", "Unknown nuvra_cloud_provider.type 'openstack'"},
      // The Azure factory checks the credentials before anything is asked.
      {"azure",
       "cannot create Azure API wrapper: cannot create OAuth config: parameter 'tenantID' "
       "cannot be empty"},
      // The vCloud Director factory logs in at once: without an API URL it
      // fails.
      {"vcd", "cannot create vCD API wrapper: cannot parse URL: : parse \"\": empty url"},
  };
  RecordingRunner runner;
  for (const Case& c : cases) {
    auto cfg = config::New();
    cfg->SetMerge("nuvra_cloud_provider^type", Value(c.type));
    auto provider = GetNuvraCloudProvider(runner.Context(), *cfg);
    if (c.wantError.empty()) {
      ASSERT_TRUE(provider) << provider.error().text();
      // The cast checks the concrete class, since the returned pointer exposes just the interface.
      EXPECT_NE(dynamic_cast<BareNuvraCloudProvider*>(provider->get()), nullptr);
    } else {
      ASSERT_FALSE(provider) << Quote(c.type);
      EXPECT_EQ(provider.error().text(), c.wantError);
    }
  }
  // Covers the whole table of cases, including those whose factory failed.
  EXPECT_TRUE(runner.commands.empty());

  // The AWS factory only wraps: nothing is asked of AWS until an operation
  // runs.
  auto cfg = config::New();
  cfg->SetMerge("nuvra_cloud_provider^type", Value("aws"));
  auto aws = GetNuvraCloudProvider(runner.Context(), *cfg);
  ASSERT_TRUE(aws);
  EXPECT_NE(dynamic_cast<AwsNuvraCloudProvider*>(aws->get()), nullptr);
  // Nor the vSphere one: its client is made for each attach.
  cfg->SetMerge("nuvra_cloud_provider^type", Value("vsphere"));
  auto vsphere = GetNuvraCloudProvider(runner.Context(), *cfg);
  ASSERT_TRUE(vsphere);
  EXPECT_NE(dynamic_cast<VsphereNuvraCloudProvider*>(vsphere->get()), nullptr);
}

TEST(Factories, EveryLookupMakesANewProvider) {
  auto cfg = config::New();
  cfg->SetMerge("nuvra_cloud_provider^type", Value("bare"));
  RecordingRunner runner;
  auto a = GetNuvraCloudProvider(runner.Context(), *cfg);
  auto b = GetNuvraCloudProvider(runner.Context(), *cfg);
  // Both providers are alive at this point, so different addresses really mean two objects and not
  // one reused allocation.
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->get(), b->get());
}

TEST(Patterns, IpAddressLine) {
  struct Case {
    std::string line;
    bool match;
    std::string iface, address;
  };
  // The rejected rows each break one part of the pattern: "inet6" has no space after "inet", the
  // second lacks a prefix length, the third lacks the leading index, and "24x" runs on after the
  // digits. The loopback row matches because choosing interfaces is left to the other pattern.
  const std::vector<Case> cases = {
      {"2: eth0    inet 10.0.0.5/24 brd 10.0.0.255 scope global dynamic eth0", true, "eth0",
       "10.0.0.5/24"},
      {"  3: ens5 inet 172.31.1.2/20", true, "ens5", "172.31.1.2/20"},
      {"1: lo    inet 127.0.0.1/8 scope host lo\\       valid_lft forever", true, "lo",
       "127.0.0.1/8"},
      {"2: eth0    inet6 fe80::1/64 scope link", false, "", ""},
      {"2: eth0    inet 10.0.0.5 brd 10.0.0.255", false, "", ""},
      {"eth0 inet 10.0.0.5/24", false, "", ""},
      {"2: eth0    inet 10.0.0.5/24x", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string iface, address;
    const bool m = RE2::PartialMatch(c.line, ipAddrLineRegexp(), &iface, &address);
    EXPECT_EQ(m, c.match) << c.line;
    if (c.match) {
      EXPECT_EQ(iface, c.iface) << c.line;
      EXPECT_EQ(address, c.address) << c.line;
    }
  }
}

TEST(Patterns, SecondaryInterfaces) {
  // The bare name "eth" is accepted too, since nothing is required after the prefix.
  for (const char* name : {"eth0", "eth1", "ens5", "ens192", "eth"}) {
    EXPECT_TRUE(RE2::PartialMatch(name, secondaryInterfaceRegexp())) << name;
  }
  // "Eth0" fails because the match is case-sensitive, and "enp0s3" because it starts with neither
  // "eth" nor "ens".
  for (const char* name : {"lo", "docker0", "enp0s3", "veth12ab", "Eth0", "cni0"}) {
    EXPECT_FALSE(RE2::PartialMatch(name, secondaryInterfaceRegexp())) << name;
  }
}

// ConfigInitializer inside a real load, with the configuration's file
// system in memory so that the host's /etc and /var/lib are never touched.
class InitializerInLoad : public ::testing::Test {
 protected:
  // Also called by hand inside loops to get an empty file system and a new configuration for each
  // case. It does not reset laterCallbackRan_, so such loops have to do that themselves when they
  // check it.
  void SetUp() override {
    mem_ = fs::NewMemFs();
    ASSERT_TRUE(mem_->MkdirAll("/etc/nuvra", 0755));
    cfg_ = config::New();
    cfg_->SetFs(mem_);
  }
  Status Load(const std::string& daemonYaml) {
    EXPECT_TRUE(mem_->WriteFile("/etc/nuvra/daemon.yaml", daemonYaml, 0644));
    // The order matters: the recording callback comes second, so it sees node_address after the
    // provider has merged it, and does not run if the provider fails.
    const std::vector<config::InitializerCallback> callbacks = {
        ConfigInitializer,
        [this](config::Config& c) -> Status {
          laterCallbackRan_ = true;
          laterSawAddress_ = c.GetString("node_address");
          return OkStatus();
        },
    };
    return cfg_->LoadConfig("daemon", false, std::nullopt, callbacks, false);
  }

  std::shared_ptr<fs::Fs> mem_;
  std::shared_ptr<config::Config> cfg_;
  bool laterCallbackRan_ = false;
  std::string laterSawAddress_;
};

TEST_F(InitializerInLoad, DefaultTypeIsBareMetal) {
  ASSERT_TRUE(
      Load("cluster:\n  name: test\n"
           "nuvra_cloud_provider:\n  secondary_ip: 10.0.0.5\n"));
  EXPECT_EQ(cfg_->GetString("nuvra_cloud_provider^type"), "bare");
  EXPECT_EQ(cfg_->GetString("node_address"), "10.0.0.5");
  EXPECT_EQ(cfg_->GetStringSlice("node_addresses^nuvra_secondary_ip"),
            std::vector<std::string>{"10.0.0.5"});
  const std::string id = cfg_->GetString("node_identifier");
  // Nothing supplies an identifier here, so a 36-character one is generated and saved.
  EXPECT_EQ(id.size(), 36u);
  auto stored = mem_->ReadFile("/var/lib/nuvra/nuvra-node-identifier");
  ASSERT_TRUE(stored);
  // The file holds exactly the merged identifier, so the next load can read the same one back
  // instead of generating another.
  EXPECT_EQ(*stored, id);
  // The callbacks after it see what the provider merged.
  EXPECT_TRUE(laterCallbackRan_);
  EXPECT_EQ(laterSawAddress_, "10.0.0.5");
}

TEST_F(InitializerInLoad, UsersValuesWin) {
  ASSERT_TRUE(
      Load("cluster:\n  name: test\n"
           "node_address: master-1.example.com\n"
           "node_identifier: master-1\n"
           "nuvra_cloud_provider:\n  type: bare\n  secondary_ip: 10.0.0.5\n"));
  EXPECT_EQ(cfg_->GetString("node_address"), "master-1.example.com");
  EXPECT_EQ(cfg_->GetString("node_identifier"), "master-1");
  // A node_address chosen by the user does not suppress the autodiscovery list, which depends on
  // secondary_ip alone.
  EXPECT_EQ(cfg_->GetStringSlice("node_addresses^nuvra_secondary_ip"),
            std::vector<std::string>{"10.0.0.5"});
  // With node_identifier set, the provider returns before touching the local file. An error from
  // Exists counts as true here, so it fails the test instead of passing unnoticed.
  EXPECT_FALSE(mem_->Exists("/var/lib/nuvra/nuvra-node-identifier").value_or(true));
}

TEST_F(InitializerInLoad, FailureEndsTheLoadBeforeLaterCallbacks) {
  struct Case {
    std::string yaml;
    std::string wantError;
  };
  // An explicitly empty type is an error, unlike a missing one, which falls back to "bare".
  const std::vector<Case> cases = {
      {"nuvra_cloud_provider:\n  type: AWS\n", "Unknown nuvra_cloud_provider.type 'AWS'"},
      {"nuvra_cloud_provider:\n  type: \"\"\n", "Unknown nuvra_cloud_provider.type ''"},
      // A factory that fails (vCloud Director without an API URL).
      {"nuvra_cloud_provider:\n  type: vcd\n",
       "cannot create vCD API wrapper: cannot parse URL: : parse \"\": empty url"},
  };
  for (const Case& c : cases) {
    // A fresh start per case keeps keys merged by one load from influencing the next.
    SetUp();
    laterCallbackRan_ = false;
    auto st = Load("cluster:\n  name: test\n" + c.yaml);
    ASSERT_FALSE(st) << c.yaml;
    EXPECT_EQ(st.error().text(), c.wantError);
    EXPECT_FALSE(laterCallbackRan_) << c.yaml;
  }
}

TEST_F(InitializerInLoad, InitConfigFailureEndsTheLoad) {
  // The identifier file's directory cannot be made.
  ASSERT_TRUE(mem_->MkdirAll("/var/lib", 0755));
  // A regular file where the directory belongs lets the load get as far as saving the new
  // identifier, which then fails.
  ASSERT_TRUE(mem_->WriteFile("/var/lib/nuvra", "in the way", 0644));
  auto st = Load("cluster:\n  name: test\n");
  ASSERT_FALSE(st);
  EXPECT_TRUE(
      st.error().text().starts_with("Cannot initialize node_identifier based on a local file: "))
      << st.error().text();
  EXPECT_FALSE(laterCallbackRan_);
}

// A relative var_lib_dir, or one whose template failed and stayed literal,
// never gets an identifier file written below the working directory.
TEST_F(InitializerInLoad, IdentifierFileOnlyUnderAnAbsoluteDirectory) {
  // The first value is plainly relative. The second is quoted so that YAML reads the braces as
  // text, and its template refers to a key that does not exist.
  for (const std::string dir : {"var/lib", "'{{ .nuvra.fixed.no_such_key }}'"}) {
    SetUp();
    auto st = Load("cluster:\n  name: test\nnuvra:\n  fixed:\n    var_lib_dir: " + dir + "\n");
    ASSERT_FALSE(st) << dir;
    EXPECT_NE(
        st.error().text().find(
            "Path defined by the configuration key \"nuvra^fixed^var_lib_dir\" is not absolute"),
        std::string::npos)
        << st.error().text();
    // Looks at the root of the memory file system for traces of a write: a relative "var/lib"
    // would show up as "var", the literal template as a name containing "{{".
    auto top = mem_->ReadDir("/");
    ASSERT_TRUE(top);
    for (const auto& entry : *top) {
      EXPECT_NE(entry.Name(), "var") << dir;
      EXPECT_EQ(entry.Name().find("{{"), std::string::npos) << dir;
    }
  }
}

}  // namespace
}  // namespace nuvra::cloud_provider
