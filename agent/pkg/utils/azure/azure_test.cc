#include "agent/pkg/utils/azure/azure.h"
#include "testing/testutil/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace nuvra::azure {
namespace {

namespace stdfs = std::filesystem;

class AzureDetection : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    stdfs::create_directories(root_ / "etc");
    os_.OSStat = [this](const std::string& path) {
      asked_ = path;
      return utils::Safe(nullptr).OSStat((root_ / path.substr(1)).string());
    };
  }

  testutil::TempDir tmp_{"nuvra-azure"};
  stdfs::path root_;
  std::string asked_;
  utils::OSAbstraction os_;
};

TEST_F(AzureDetection, PresentFileMeansAzure) {
  std::ofstream(root_ / "etc/waagent.conf") << "Provisioning.Agent=auto\n";
  EXPECT_TRUE(IsAzureCloud(&os_));
  EXPECT_EQ(asked_, "/etc/waagent.conf");
}

TEST_F(AzureDetection, EmptyFileStillMeansAzure) {
  std::ofstream(root_ / "etc/waagent.conf");
  EXPECT_TRUE(IsAzureCloud(&os_));
}

TEST_F(AzureDetection, MissingFileMeansNotAzure) { EXPECT_FALSE(IsAzureCloud(&os_)); }

TEST_F(AzureDetection, OtherStatusFailureCountsAsAzure) {
  // Only "does not exist" rules Azure out; a denied query leaves the file
  // possibly there.
  utils::OSAbstraction denied;
  denied.OSStat = [](const std::string& path) -> Result<fs::FileInfo> {
    return std::unexpected(Error::Errno(EACCES, "stat", path));
  };
  EXPECT_TRUE(IsAzureCloud(&denied));

  // A path component that is a file, not a directory: ENOTDIR is no
  // "does not exist" either.
  std::ofstream(root_ / "etc-file");
  utils::OSAbstraction notDir;
  notDir.OSStat = [this](const std::string&) {
    return utils::Safe(nullptr).OSStat((root_ / "etc-file/waagent.conf").string());
  };
  EXPECT_TRUE(IsAzureCloud(&notDir));
}

}  // namespace
}  // namespace nuvra::azure
