#include "agent/pkg/utils/aws/aws.h"
#include "testing/testutil/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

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
      return utils::Safe(nullptr).IoutilReadFile((root_ / path.substr(1)).string());
    };
  }
  void WriteUUID(const std::string& content) {
    std::ofstream(root_ / "sys/hypervisor/uuid") << content;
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
    stdfs::remove(root_ / "sys/hypervisor/uuid");
    if (c.content) WriteUUID(*c.content);
    EXPECT_EQ(IsAWSCloud(&os_), c.want) << c.name;
  }
}

TEST_F(RootedFiles, UnreadableFileIsNotAWS) {
  // A directory where the file should be cannot be read as a file.
  stdfs::create_directories(root_ / "sys/hypervisor/uuid");
  EXPECT_FALSE(IsAWSCloud(&os_));
}

}  // namespace
}  // namespace nuvra::aws
