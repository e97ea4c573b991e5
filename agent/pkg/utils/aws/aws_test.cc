/*
 * Checks cloud detection, ECR address parsing and the calls that need AWS. Detection reads files
 * from a temporary directory through replaced file operations, and parsing runs from a table. The
 * instance and token tests point the process-wide options at a fake AWS and reset them afterwards,
 * so that no kept client passes from one test to the next.
 */
#include "agent/pkg/utils/aws/aws.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "testing/fake-aws/fake_aws.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::aws {
namespace {

namespace stdfs = std::filesystem;

// File operations that read host paths from below a temporary root.
class RootedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    stdfs::create_directories(root_ / "sys/hypervisor");
    os_.IoutilReadFile = [this](const std::string& path) {
      // The leading slash is dropped because joining a path with an absolute one discards the left
      // side, which would read the real host's files.
      return utils::Safe(nullptr).IoutilReadFile((root_ / path.substr(1)).string());
    };
  }
  void WriteUUID(const std::string& content) {
    std::ofstream(root_ / "sys/hypervisor/uuid") << content;
  }
  void Write(const std::string& rel, const std::string& content) {
    // Parent directories are made first, since an ofstream does not create them and would fail
    // without a word.
    stdfs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << content;
  }

  testutil::TempDir tmp_{"nuvra-aws"};
  stdfs::path root_;
  utils::OSAbstraction os_;
};

TEST_F(RootedFiles, HypervisorUUIDDecides) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    bool want;
  };
  // No firmware files exist in this test, so each case that fails the prefix check ends as false
  // at the vendor check. "EC2E1916..." shows that letter case counts for this file, unlike for the
  // product UUID.
  const Case cases[] = {
      {"xen ec2 instance", "ec2e1916-9099-7caf-fd21-012345abcdef\n", true},
      {"exactly the prefix", "ec2", true},
      {"upper case", "EC2E1916-9099-7CAF-FD21-012345ABCDEF\n", false},
      {"other hypervisor", "4c4c4544-0047-3610-8056-b7c04f4e3632\n", false},
      {"prefix after a blank", " ec2e1916\n", false},
      {"too short", "ec", false},
      {"empty", "", false},
      {"missing", std::nullopt, false},
  };
  for (const Case& c : cases) {
    // Clears the file of the case before, so that a nullopt case really has none.
    stdfs::remove(root_ / "sys/hypervisor/uuid");
    if (c.content) WriteUUID(*c.content);
    EXPECT_EQ(IsAWSCloud(&os_), c.want) << c.name;
  }
}

TEST_F(RootedFiles, NitroInstancesAreKnownByTheirFirmware) {
  struct Case {
    const char* name;
    std::optional<std::string> vendor, uuid;  // nullopt: no file
    bool want;
  };
  // The hypervisor file is never written here, so the firmware alone decides. Vendor and UUID must
  // both match: either one by itself gives false.
  const Case cases[] = {
      {"nitro, lower-case uuid", "Amazon EC2\n", "ec2a1b2c-0000-1111-2222-333344445555\n", true},
      {"nitro, upper-case uuid", "Amazon EC2\n", "EC2A1B2C-0000-1111-2222-333344445555\n", true},
      {"vendor without an ec2 uuid", "Amazon EC2\n", "4c4c4544-0047-3610-8056-b7c04f4e3632\n",
       false},
      {"ec2 uuid of another vendor", "QEMU\n", "ec2a1b2c-0000-1111-2222-333344445555\n", false},
      {"no firmware files", std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    // Removes both firmware files together, so nothing from an earlier case can supply a missing
    // half.
    stdfs::remove_all(root_ / "sys/devices");
    if (c.vendor) Write("sys/devices/virtual/dmi/id/sys_vendor", *c.vendor);
    if (c.uuid) Write("sys/devices/virtual/dmi/id/product_uuid", *c.uuid);
    EXPECT_EQ(IsAWSCloud(&os_), c.want) << c.name;
  }
}

TEST_F(RootedFiles, UnreadableFileIsNotAWS) {
  // A directory where the file should be cannot be read as a file.
  stdfs::create_directories(root_ / "sys/hypervisor/uuid");
  // The failed read falls through to the firmware check, which finds no vendor file either.
  EXPECT_FALSE(IsAWSCloud(&os_));
}

}  // namespace
}  // namespace nuvra::aws

namespace nuvra::aws {
namespace {

TEST(NewEcrDesc, Addresses) {
  struct Case {
    const char* address;
    const char* registry;  // nullptr: fails with the format message
    const char* region;
    const char* repository;
  };
  // The port is not part of the host, so ":443" does not disturb the label count. The address
  // ending in "amazonaws.com.evil.example" has eight labels and fits neither partition; the one
  // with "ecr.dkr" has the right six labels but two in the wrong order.
  const Case cases[] = {
      {"123456789012.dkr.ecr.eu-west-1.amazonaws.com/team/app", "123456789012", "eu-west-1",
       "team/app"},
      {"https://123456789012.dkr.ecr.eu-west-1.amazonaws.com:443/team/app", "123456789012",
       "eu-west-1", "team/app"},
      {"http://123456789012.dkr.ecr.us-east-2.amazonaws.com", "123456789012", "us-east-2", ""},
      {"123456789012.dkr.ecr.eu-west-1.amazonaws.com/", "123456789012", "eu-west-1", ""},
      {"123456789012.dkr.ecr.cn-north-1.amazonaws.com.cn/app", "123456789012", "cn-north-1", "app"},
      {"123456789012.dkr.ecr.eu-west-1.amazonaws.com.evil.example/app", nullptr, nullptr, nullptr},
      {"123456789012.ecr.dkr.eu-west-1.amazonaws.com/app", nullptr, nullptr, nullptr},
      {"123456789012.dkr.ecr.eu-west-1.example.com/app", nullptr, nullptr, nullptr},
      {"registry.example.com/app", nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto d = NewEcrDesc(c.address);
    if (c.registry == nullptr) {
      ASSERT_FALSE(d) << c.address;
      EXPECT_TRUE(d.error().text().starts_with(
          "aws ecr hostname must have format {RegistryID}.dkr.ecr.{Region}.amazonaws.com :"))
          << d.error().text();
      // The expected fields are null in these cases and the result holds no description, so the
      // comparisons below must be skipped.
      continue;
    }
    ASSERT_TRUE(d) << c.address << ": " << d.error().text();
    EXPECT_EQ(d->RegistryID, c.registry) << c.address;
    EXPECT_EQ(d->Region, c.region) << c.address;
    EXPECT_EQ(d->RepositoryName, c.repository) << c.address;
  }
  EXPECT_EQ(NewEcrDesc("123456789012.dkr.ecr.eu-west-1.amazonaws.com/app")->RepositoryURL,
            "https://123456789012.dkr.ecr.eu-west-1.amazonaws.com/app");
}

const fake_aws::Keys kRole{"ASIAROLE", "role-secret"};

class Instance : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.SetRole("node", kRole, "role-token", "2099-01-01T00:00:00Z");
    Options o;
    o.MetadataURL = fake_.MetadataURL();
    o.EC2URL = fake_.EC2URL();
    o.ECRURL = fake_.ECRURL();
    // Waiting returns at once, so retries do not slow the tests.
    o.Time.Sleep = [](Duration) {};
    // The role's keys, whatever this process's environment holds.
    o.Getenv = [](const char*) -> const char* { return nullptr; };
    SetOptions(o);
  }
  // Runs before fake_ is destroyed and drops the kept clients that point to it.
  void TearDown() override { SetOptions({}); }

  fake_aws::FakeAWS fake_;
};

TEST_F(Instance, DescriptionIsReadOnceAndFailuresAreNotKept) {
  // The injected failures outlast the first call, which must report the error and leave the
  // instance slot empty.
  fake_.FailNext("DescribeInstances", 5, 500, "InternalError", "An internal error has occurred");
  auto first = GetCurrentInstance();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().text().starts_with("Cannot describe instance: InternalError"))
      << first.error().text();

  fake_aws::Instance in;
  // Role appears twice, first without a value, to show that the search goes on to the second.
  in.Tags = {{"Role", ""}, {"nuvra.example/node-group", "workers"}, {"Role", "db"}};
  fake_.SetInstance(in);
  auto instance = GetCurrentInstance();
  ASSERT_TRUE(instance) << instance.error().text();
  EXPECT_EQ(instance->InstanceID, "i-0123456789abcdef0");
  EXPECT_EQ(GetCurrentInstanceTagValue("nuvra.example/node-group").value(), "workers");
  // A tag without a value is passed over; letter case counts.
  EXPECT_EQ(GetCurrentInstanceTagValue("Role").value(), "db");
  EXPECT_EQ(GetCurrentInstanceTagValue("NUVRA.example/node-group").value(), "");
  // Five injected failures and one success make six; the tag lookups added no request.
  EXPECT_EQ(fake_.Count("ec2", "DescribeInstances"), 6);
  // Later changes of the tags are not seen by this process.
  in.Tags = {};
  fake_.SetInstance(in);
  // The answer comes from the kept description, although the fake's instance no longer has tags.
  EXPECT_EQ(GetCurrentInstanceTagValue("nuvra.example/node-group").value(), "workers");
  EXPECT_EQ(fake_.Count("ec2", "DescribeInstances"), 6);
  // The identity document was kept from the first call even though the describe request after it
  // failed.
  EXPECT_EQ(fake_.Count("metadata", "/latest/dynamic/instance-identity/document"), 1);
}

TEST_F(Instance, EcrTokensWithStaticOrDefaultKeys) {
  // Registers the static pair with the fake beside the role's keys, so the two can be told apart
  // by key ID.
  fake_.AcceptKeys({"AKIASTATIC", "static-secret"});
  fake_.SetEcrToken("QVdTOnRva2Vu", 1.8e9);
  auto t = GenerateAwsEcrToken("123456789012", "AKIASTATIC", "static-secret", "us-east-1");
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->AuthorizationToken, "QVdTOnRva2Vu");
  // The signature header names the key ID that signed, which shows which provider was chosen.
  EXPECT_TRUE(fake_.Calls().back().Headers.at("authorization").find("Credential=AKIASTATIC/") !=
              std::string::npos);

  // Only a key id and no secret: the instance role signs.
  ASSERT_TRUE(GenerateAwsEcrToken("123456789012", "AKIASTATIC", "", "us-east-1"));
  EXPECT_TRUE(fake_.Calls().back().Headers.at("authorization").find("Credential=ASIAROLE/") !=
              std::string::npos);

  // The request itself now succeeds with an empty list, so the error is the one
  // GenerateAwsEcrToken makes.
  fake_.SetEcrToken("", 0, true);
  auto none = GenerateAwsEcrToken("123456789012", "", "", "us-east-1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "aws returns 0 tokens for registry: 123456789012");
}

}  // namespace
}  // namespace nuvra::aws
