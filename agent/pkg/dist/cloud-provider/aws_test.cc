/*
 * Checks the configuration load and the address steps against a fake AWS service and a recorded
 * command runner. The AwsConfig tests set instance tags, run InitConfig and read the resulting
 * keys; the AwsAddresses tests also script what the host's ip commands answer. Much of the proof
 * lies in counts of calls and commands, which show that a step was skipped or not repeated. State
 * in the fakes carries over within a test, so a second run of a step sees what the first one left,
 * and the order of the blocks inside a test matters.
 */
#include "agent/pkg/dist/cloud-provider/aws.h"

#include <gtest/gtest.h>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/cloud-provider/aws_test_util.h"
#include "testing/log-capture/log_capture.h"

namespace nuvra::cloud_provider {
namespace {

using testing::AwsHost;
using StringList = std::vector<std::string>;

class AwsConfig : public AwsHost {
 protected:
  // Replaces the whole fake instance, so tags from an earlier call do not add up with the new
  // ones. Fields not set here keep the defaults of the fake.
  void Tags(std::vector<fake_aws::Tag> tags, const std::string& publicIP = "") {
    fake_aws::Instance in;
    in.Tags = std::move(tags);
    in.PublicIP = publicIP;
    fake_.SetInstance(in);
  }
};

// Each key takes another path through its tag names: the group skips an empty first tag and takes
// "workers" from the second, the ordinal is found under the third name, and the identifier under
// its single one.
TEST_F(AwsConfig, WorkerFromTagsAndMetadata) {
  Tags({{"beta.nuvra.example/node-group", "workers"},
        {"nuvra.example/node-group", ""},
        {"MasterOrdinal", "2"},
        {"nuvra.example/node-identifier", "worker-2"}},
       "198.51.100.4");
  ASSERT_TRUE(Provider()->InitConfig(*cfg_));
  EXPECT_EQ(cfg_->GetString("node_group"), "workers");
  EXPECT_EQ(cfg_->GetInt("node_ordinal"), 2);
  EXPECT_EQ(cfg_->GetString("node_identifier"), "worker-2");
  // A tag names the identifier: the local file is neither read nor made.
  EXPECT_FALSE(Exists("var/lib/nuvra/nuvra-node-identifier"));
  // Neither a configured node_address nor a secondary address exists, so local-ipv4 from the
  // metadata is used.
  EXPECT_EQ(cfg_->GetString("node_address"), "10.0.0.10");
  EXPECT_EQ(cfg_->GetStringSlice("node_addresses^nuvra_aws_cloud_provider_private_ip"),
            StringList{"10.0.0.10"});
  // Without an Elastic IP the public address comes from the metadata, and the separate list for
  // the Elastic IP stays empty.
  EXPECT_EQ(cfg_->GetStringSlice("node_addresses^nuvra_aws_cloud_provider_public_ip"),
            StringList{"198.51.100.4"});
  EXPECT_TRUE(cfg_->GetStringSlice("node_addresses^nuvra_aws_cloud_provider_public_eip").empty());
  EXPECT_TRUE(cfg_->GetStringSlice("node_addresses^nuvra_secondary_ip").empty());
  // The description is read once for all tags.
  EXPECT_EQ(fake_.Count("ec2", "DescribeInstances"), 1);
  EXPECT_TRUE(runner_.commands.empty());
}

TEST_F(AwsConfig, FirstTagOfTheListWinsAndNoTagsLeaveTheKeys) {
  // The winning tag is deliberately second on the instance: the order of the provider's name list
  // decides, not the order of the tags.
  Tags({{"beta.nuvra.example/node-group", "beta"}, {"nuvra.example/node-group", "first"}});
  ASSERT_TRUE(Provider()->InitConfig(*cfg_));
  EXPECT_EQ(cfg_->GetString("node_group"), "first");
  // No ordinal tag is no error; the unset value -1 remains.
  EXPECT_EQ(cfg_->GetInt("node_ordinal"), -1);
  // No identifier tag: the node's own file provides one.
  EXPECT_EQ(cfg_->GetString("node_identifier"), Read("var/lib/nuvra/nuvra-node-identifier"));
  EXPECT_EQ(cfg_->GetString("node_identifier").size(), 36u);
  // No public address: the list keeps its configured value.
  EXPECT_TRUE(cfg_->GetStringSlice("node_addresses^nuvra_aws_cloud_provider_public_ip").empty());
}

// With all five tag-backed keys configured, each lookup is skipped and the instance is not
// described at all.
TEST_F(AwsConfig, ConfiguredKeysNeedNoEc2Call) {
  cfg_->SetMerge("node_group", Value("masters"));
  // Zero is the edge case: it must count as configured, since only negative ordinals are looked
  // up.
  cfg_->SetMerge("node_ordinal", Value(int64_t{0}));
  cfg_->SetMerge("node_identifier", Value("master-0"));
  cfg_->SetMerge("nuvra_cloud_provider^aws^eip", Value("203.0.113.9"));
  cfg_->SetMerge("nuvra_cloud_provider^secondary_ip", Value("10.0.0.100"));
  ASSERT_TRUE(Provider()->InitConfig(*cfg_));
  EXPECT_EQ(fake_.Count("ec2", "DescribeInstances"), 0);
  EXPECT_EQ(cfg_->GetInt("node_ordinal"), 0);
  EXPECT_EQ(cfg_->GetString("node_address"), "10.0.0.100");
  EXPECT_EQ(cfg_->GetStringSlice("node_addresses^nuvra_secondary_ip"), StringList{"10.0.0.100"});
  EXPECT_EQ(cfg_->GetStringSlice("node_addresses^nuvra_aws_cloud_provider_private_ip"),
            StringList{"10.0.0.10"});
  EXPECT_EQ(cfg_->GetStringSlice("node_addresses^nuvra_aws_cloud_provider_public_eip"),
            StringList{"203.0.113.9"});
  EXPECT_EQ(cfg_->GetStringSlice("node_addresses^nuvra_aws_cloud_provider_public_ip"),
            StringList{"203.0.113.9"});
  // The Elastic IP fills the public list as well, so the metadata is not asked for a public
  // address.
  EXPECT_EQ(fake_.Count("metadata", "/latest/meta-data/public-ipv4"), 0);
}

// The secondary address is found under the last of its three names and is in place early enough to
// win over local-ipv4 for node_address.
TEST_F(AwsConfig, SecondaryAddressFromTagBecomesTheNodeAddress) {
  Tags({{"MasterPrivateIpAddress", "10.0.0.100"}, {"nuvra.example/eip", "203.0.113.9"}});
  ASSERT_TRUE(Provider()->InitConfig(*cfg_));
  EXPECT_EQ(cfg_->GetString("nuvra_cloud_provider^secondary_ip"), "10.0.0.100");
  EXPECT_EQ(cfg_->GetString("node_address"), "10.0.0.100");
  EXPECT_EQ(cfg_->GetString("nuvra_cloud_provider^aws^eip"), "203.0.113.9");
}

TEST_F(AwsConfig, Failures) {
  struct Case {
    const char* name;
    std::vector<fake_aws::Tag> tags;
    // Compared with starts_with, so a case may stop before the part of the message it does not
    // care about, as the last one does.
    const char* want;  // prefix of the error
  };
  // The first case shows the conversion error wrapped behind the key's message. The other two show
  // that a tag must hold a bare address: neither trailing text nor a prefix length is accepted.
  const Case cases[] = {
      {"ordinal not a number",
       {{"MasterOrdinal", "two"}},
       "Cannot convert node_ordinal value provided in an instance tag: strconv.Atoi: parsing "
       "\"two\": invalid syntax"},
      {"secondary address not IPv4",
       {{"nuvra.example/secondary-ip", "10.0.0.5; reboot"}},
       "Cannot initialize nuvra_cloud_provider.secondary_ip from AWS EC2 Instance tags: "
       "\"10.0.0.5; "
       "reboot\" is not an IPv4 address"},
      {"secondary address with a prefix",
       {{"nuvra.example/secondary-ip", "10.0.0.5/24"}},
       "Cannot initialize nuvra_cloud_provider.secondary_ip from AWS EC2 Instance tags: "},
  };
  for (const Case& c : cases) {
    // gtest calls SetUp once per test, so each round resets the AWS options and sets the fixture
    // up again by hand to keep the cases apart.
    aws::SetOptions({});
    SetUp();
    Tags(c.tags);
    auto st = Provider()->InitConfig(*cfg_);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().text().starts_with(c.want)) << c.name << ": " << st.error().text();
  }

  // EC2 refusing the description fails the load with the key that needed it.
  aws::SetOptions({});
  SetUp();
  // No key is configured, so the lookup for node_group is the first to need the description and
  // its name leads the error.
  fake_.FailNext("DescribeInstances", 1, 403, "UnauthorizedOperation", "not allowed");
  auto st = Provider()->InitConfig(*cfg_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with(
      "Cannot initialize node_group from AWS EC2 Instance tags: Cannot describe instance: "
      "UnauthorizedOperation: not allowed"))
      << st.error().text();
}

// With node_address configured, a missing local address must not fail the load; its one effect is
// that the private address list is not written.
TEST_F(AwsConfig, LocalAddressFailureMattersOnlyWithoutANodeAddress) {
  Tags({});
  cfg_->SetMerge("node_address", Value("node.example"));
  fake_aws::Instance in;
  // The second SetInstance replaces the instance set by Tags, this time with no private address.
  in.PrivateIP = "";
  fake_.SetInstance(in);
  ASSERT_TRUE(Provider()->InitConfig(*cfg_));
  EXPECT_EQ(cfg_->GetString("node_address"), "node.example");
  EXPECT_TRUE(cfg_->GetStringSlice("node_addresses^nuvra_aws_cloud_provider_private_ip").empty());
}

// When the metadata service refuses to issue a session token, the client has to go on with plain
// requests and still deliver tags and addresses.
TEST_F(AwsConfig, ImdsV1WhenSessionsAreRefused) {
  fake_.SetTokenStatus(405);
  Tags({{"nuvra.example/node-group", "workers"}});
  ASSERT_TRUE(Provider()->InitConfig(*cfg_));
  EXPECT_EQ(cfg_->GetString("node_group"), "workers");
  EXPECT_EQ(cfg_->GetString("node_address"), "10.0.0.10");
  // Every metadata read has to go out without the token header, as no token was obtained.
  for (const auto& c : fake_.Calls()) {
    if (c.Service == "metadata" && c.Method == "GET") {
      EXPECT_EQ(c.Headers.count("x-aws-ec2-metadata-token"), 0u) << c.Action;
    }
  }
  // The refusal is remembered: the token is asked for once, not before each read.
  EXPECT_EQ(fake_.Count("metadata", "/latest/api/token"), 1);
}

// The address steps.
class AwsAddresses : public AwsHost {
 protected:
  void SetUp() override {
    AwsHost::SetUp();
    // The interface's primary address equals the instance's local address, and its list of
    // secondary addresses starts empty, so the first run has something to assign.
    fake_.PutNetworkInterface({"eni-0a1b2c3d", "0e:00:00:00:00:01", "10.0.0.10", {}, false});
    // The lambda reads listing_ and addResult_ when a command runs, not when it is installed, so a
    // test can change either between two runs. Other commands succeed with no output.
    runner_.answer = [this](const std::string& command, std::string& out) -> Status {
      if (command == "ip -o -4 address show") out = listing_;
      if (command.starts_with("ip addr add")) return addResult_;
      return OkStatus();
    };
  }

  // Three kinds of line: a loopback address to be skipped, eth0 with the primary address and
  // prefix length 24, and a docker0 address that is not the instance's own.
  std::string listing_ =
      "1: lo    inet 127.0.0.1/8 scope host lo\\       valid_lft forever preferred_lft forever\n"
      "2: eth0    inet 10.0.0.10/24 brd 10.0.0.255 scope global dynamic eth0\\       valid_lft "
      "3000sec preferred_lft 3000sec\n"
      "3: docker0    inet 172.17.0.1/16 brd 172.17.255.255 scope global docker0\n";
  Status addResult_ = OkStatus();
};

TEST_F(AwsAddresses, SecondaryAddressAssignedInEc2AndOnTheHostOnce) {
  cfg_->SetMerge("nuvra_cloud_provider^secondary_ip", Value("10.0.0.100"));
  auto p = Provider();
  ASSERT_TRUE(p->assignStablePrivateIP());
  EXPECT_EQ(fake_.GetNetworkInterface("eni-0a1b2c3d")->SecondaryIPs, StringList{"10.0.0.100"});
  // The length 24 is taken from the primary address on eth0. The exact list also proves that the
  // listing comes first and that nothing else runs on the host.
  EXPECT_EQ(runner_.commands,
            (StringList{"ip -o -4 address show", "ip addr add dev eth0 10.0.0.100/24"}));
  auto assign = fake_.Calls();
  EXPECT_EQ(fake_.Count("ec2", "AssignPrivateIpAddresses"), 1);
  for (const auto& c : assign) {
    if (c.Action == "AssignPrivateIpAddresses") {
      // An address in use by another interface must not be pulled away silently.
      EXPECT_EQ(c.Params.at("AllowReassignment"), "false");
    }
  }

  // The second run on the same boot finds both in place.
  listing_ += "2: eth0    inet 10.0.0.100/24 scope global secondary eth0\n";
  // The fake "ip addr add" does not change the listing, so the line appended above stands in for
  // the kernel's new state. With it, the second run lists the addresses and stops there.
  runner_.commands.clear();
  ASSERT_TRUE(p->assignStablePrivateIP());
  EXPECT_EQ(runner_.commands, StringList{"ip -o -4 address show"});
  // Still one: the interface in the fake now carries the address, so the second run does not
  // assign it again.
  EXPECT_EQ(fake_.Count("ec2", "AssignPrivateIpAddresses"), 1);
}

// Here EC2 accepts the address and just the host command fails; the step must still fail and name
// the address, prefix length and device.
TEST_F(AwsAddresses, FailedHostAddressIsReported) {
  cfg_->SetMerge("nuvra_cloud_provider^secondary_ip", Value("10.0.0.100"));
  addResult_ = std::unexpected(Error("exit status 2"));
  auto st = Provider()->assignStablePrivateIP();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "Cannot add secondary IP 10.0.0.100/24 to network device eth0: exit status 2");
}

// The device must be exactly one interface of an accepted name carrying the primary address. Two
// matches are ambiguous; a bridge or a lone loopback leaves none.
TEST_F(AwsAddresses, LocalDeviceRules) {
  struct Case {
    const char* name;
    std::string listing;
    const char* want;
  };
  const Case cases[] = {
      {"two devices",
       "2: eth0    inet 10.0.0.10/24 scope global eth0\n3: ens5    inet 10.0.0.10/24 scope global "
       "ens5\n",
       "Multiple network devices (e.g. eth0 and ens5) are associated with the instance local IP "
       "10.0.0.10"},
      {"only on a bridge", "4: br0    inet 10.0.0.10/24 scope global br0\n",
       "Local IP network device and/or netmask cannot be identified"},
      {"address only on loopback", "1: lo    inet 127.0.0.1/8 scope host lo\n",
       "Local IP network device and/or netmask cannot be identified"},
  };
  // Differs from the primary address, as otherwise the step would return before it reads the
  // listing.
  cfg_->SetMerge("nuvra_cloud_provider^secondary_ip", Value("10.0.0.100"));
  for (const Case& c : cases) {
    listing_ = c.listing;
    auto st = Provider()->assignStablePrivateIP();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), c.want) << c.name;
  }
  // The device is identified before EC2 is changed, so a host that cannot be understood leaves no
  // half-finished assignment behind.
  EXPECT_EQ(fake_.Count("ec2", "AssignPrivateIpAddresses"), 0);
}

TEST_F(AwsAddresses, NothingToDoOrRefused) {
  // The secondary address is the primary one: only the metadata is asked.
  cfg_->SetMerge("nuvra_cloud_provider^secondary_ip", Value("10.0.0.10"));
  ASSERT_TRUE(Provider()->assignStablePrivateIP());
  EXPECT_TRUE(runner_.commands.empty());
  EXPECT_EQ(fake_.Count("ec2", "DescribeNetworkInterfaces"), 0);

  // A configured value that is no address never reaches the host.
  cfg_->SetMerge("nuvra_cloud_provider^secondary_ip", Value("10.0.0.100 || reboot"));
  auto st = Provider()->assignStablePrivateIP();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "nuvra_cloud_provider.secondary_ip \"10.0.0.100 || reboot\" is not an IPv4 address");
  EXPECT_TRUE(runner_.commands.empty());

  // An interface answer without its address list.
  cfg_->SetMerge("nuvra_cloud_provider^secondary_ip", Value("10.0.0.100"));
  // The last field makes the fake leave the address list out of its answer, which must be an error
  // and not pass for an interface without addresses.
  fake_.PutNetworkInterface({"eni-0a1b2c3d", "0e:00:00:00:00:01", "10.0.0.10", {}, true});
  st = Provider()->assignStablePrivateIP();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Incorrect network interface structure returned");
}

// Two rounds of the loop: the first releases the address from the other instance and gets no
// association id, the second describes it again, finds it free and associates it.
TEST_F(AwsAddresses, ElasticIPMovedFromAnotherInstance) {
  cfg_->SetMerge("nuvra_cloud_provider^aws^eip", Value("203.0.113.9"));
  fake_.PutAddress({"203.0.113.9", "eipalloc-1", "eipassoc-old", "i-0fedcba987654321"});
  // Makes one association answer come back without an id, which forces the retry.
  fake_.AssociateWithoutID(1);
  auto p = Provider();
  ASSERT_TRUE(p->attachEip());
  const auto a = fake_.GetAddress("203.0.113.9");
  EXPECT_EQ(a->InstanceID, "i-0123456789abcdef0");
  EXPECT_NE(a->AssociationID, "eipassoc-old");
  // One release is enough, because the second round finds no association left to remove.
  EXPECT_EQ(fake_.Count("ec2", "DisassociateAddress"), 1);
  // One answer without an association id: asked again after a pause.
  EXPECT_EQ(fake_.Count("ec2", "AssociateAddress"), 2);
  EXPECT_EQ(sleeps_.size(), 1u);

  // Already here: one description and done.
  fake_.ClearCalls();
  // The address now belongs to this instance, so the run ends after the description.
  ASSERT_TRUE(p->attachEip());
  EXPECT_EQ(fake_.Count("ec2", "DescribeAddresses"), 1);
  EXPECT_EQ(fake_.Count("ec2", "AssociateAddress"), 0);

  // An address the account does not know is an error at once, not a reason to wait and retry.
  cfg_->SetMerge("nuvra_cloud_provider^aws^eip", Value("203.0.113.99"));
  auto st = p->attachEip();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "DescribeAddresses for EIP 203.0.113.99 returned no results");
}

TEST_F(AwsAddresses, WorkerInstanceAndSeeder) {
  auto p = Provider();
  // No Elastic IP and a worker: the check is switched off, the marker written.
  ASSERT_TRUE(p->InitInstance());
  EXPECT_EQ(fake_.SourceDestCheck(), false);
  EXPECT_TRUE(Exists("srv/kubernetes/box.properties"));
  EXPECT_EQ(fake_.Count("ec2", "DescribeAddresses"), 0);
  EXPECT_TRUE(runner_.commands.empty());

  // The seeder does nothing on a master whose store is not the agents' own.
  cfg_->SetMerge("is_master", Value(true));
  cfg_->SetMerge("nuvra_cloud_provider^secondary_ip", Value("10.0.0.100"));
  cfg_->SetMerge("nuvra_cloud_provider^aws^eip", Value("203.0.113.99"));
  // The Elastic IP configured above is unknown to the fake, so success here proves that the
  // address steps were skipped rather than run.
  ASSERT_TRUE(p->SeederInitInstance());
  ASSERT_TRUE(p->SeederInitPersistence());
  EXPECT_TRUE(runner_.commands.empty());

  // With it, both address steps run and both failures are told.
  cfg_->SetMerge("secret_provider^type", Value("nuvraagent"));
  // An empty listing makes the private address step fail. The Elastic IP is unknown, so the second
  // step fails independently of the first.
  listing_ = "";
  auto st = p->SeederInitInstance();
  ASSERT_FALSE(st);
  // Joined errors are rendered as a JSON array in the order of the steps, private address first.
  EXPECT_EQ(st.error().text(),
            "[\"Local IP network device and/or netmask cannot be identified\","
            "\"DescribeAddresses for EIP 203.0.113.99 returned no results\"]");
}

TEST_F(AwsAddresses, NoSecretReachesTheLog) {
  // Captures from the debug level up, since the detailed lines are the likeliest place for a
  // credential to slip out.
  testutil::LogCapture lines(log::kDebug);
  cfg_->SetMerge("is_master", Value(true));
  cfg_->SetMerge("etcd_storage^device", Value(""));
  cfg_->SetMerge("nuvra_cloud_provider^secondary_ip", Value("10.0.0.100"));
  cfg_->SetMerge("nuvra_cloud_provider^aws^eip", Value("203.0.113.9"));
  // A free address with neither association nor instance, so it is attached without a release.
  fake_.PutAddress({"203.0.113.9", "eipalloc-1", "", ""});
  ASSERT_TRUE(Provider()->InitConfig(*cfg_));
  ASSERT_TRUE(Provider()->InitInstance());
  // Fetching a registry token brings another credential into play before the log is examined.
  ASSERT_TRUE(aws::GenerateAwsEcrToken("123456789012", "", "", "us-east-1"));
  const std::string text = lines.Text();
  // These two finds prove that the capture works; without them an empty log would pass the search
  // for secrets.
  EXPECT_NE(text.find(") awsNuvraCloudProvider InitConfig\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Attaching EIP: 203.0.113.9"), std::string::npos);
  // Must stop the test on failure, because the list below reads the first issued token.
  ASSERT_FALSE(fake_.IssuedTokens().empty());
  // Besides the credentials themselves, the list holds the header name and the signature scheme of
  // signed requests, so a request logged with its headers is caught as well.
  for (const std::string& secret :
       {fake_.IssuedTokens()[0], std::string(testing::kRoleSessionToken),
        testing::kRoleKeys.SecretAccessKey, std::string("QVtVOtHuG8ZkgN=="),
        std::string("Authorization"), std::string("AWS4-HMAC-SHA256")}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace nuvra::cloud_provider
