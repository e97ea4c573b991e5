#include "agent/gen/templates/templates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace nuvra::gen_templates {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

stdfs::path SourceDir() {
  const char* dir = std::getenv("NUVRA_SOURCE_DIR");
  return dir != nullptr ? stdfs::path(dir) : stdfs::path(NUVRA_TEST_SOURCE_DIR);
}

// Every file of the templates/ tree by its set path, with its content.
std::map<std::string, std::string> SourceTree() {
  std::map<std::string, std::string> files;
  const stdfs::path root = SourceDir();
  for (const auto& e : stdfs::recursive_directory_iterator(root / "templates")) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    files[stdfs::relative(e.path(), root).generic_string()] = content.str();
  }
  return files;
}

std::string Sha256Hex(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

TEST(BuiltinTemplatesTest, EmbeddedBytesEqualTheSourceTree) {
  const auto tree = SourceTree();
  ASSERT_FALSE(tree.empty());
  std::vector<std::string> want_names;
  for (const auto& [name, content] : tree) {
    want_names.push_back(name);
    auto got = Asset(name);
    ASSERT_TRUE(got) << name << ": " << got.error().text();
    EXPECT_EQ(*got, content) << name;
    EXPECT_EQ(AssetString(name).value(), content) << name;
    EXPECT_EQ(AssetDigest(name), Sha256Hex(content)) << name;
  }
  EXPECT_EQ(AssetNames(), want_names);
  EXPECT_TRUE(tree.contains("templates/default.yaml"));
}

TEST(BuiltinTemplatesTest, AssetDirAnswersLikeTheSourceTree) {
  const stdfs::path root = SourceDir();
  EXPECT_THAT(AssetDir("").value(), ElementsAre("templates"));
  // Every directory of the tree lists its files and subdirectories, with
  // "/" or "\" as separator.
  for (const auto& e : stdfs::recursive_directory_iterator(root / "templates")) {
    if (!e.is_directory()) continue;
    std::set<std::string> want;
    for (const auto& child : stdfs::directory_iterator(e.path())) {
      want.insert(child.path().filename().string());
    }
    const std::string rel = stdfs::relative(e.path(), root).generic_string();
    auto got = AssetDir(rel);
    ASSERT_TRUE(got) << rel << ": " << got.error().text();
    EXPECT_EQ(std::set<std::string>(got->begin(), got->end()), want) << rel;
    std::string backslashed = rel;
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    EXPECT_EQ(AssetDir(backslashed).value(), *got);
  }
  auto top = AssetDir("templates");
  ASSERT_TRUE(top);
  EXPECT_THAT(*top, ::testing::Contains("default.yaml"));
  EXPECT_THAT(*top, ::testing::Contains("network"));
}

TEST(BuiltinTemplatesTest, ErrorsNameTheNameAsPassed) {
  for (const char* bad :
       {"templates/", "/templates", "templates//network", "templates/nope",
        "templates/default.yaml", "nope", "templates/network/cni/default.yaml/x"}) {
    auto dir = AssetDir(bad);
    ASSERT_FALSE(dir) << bad;
    EXPECT_EQ(dir.error().text(), std::string("Asset ") + bad + " not found");
  }
  auto missing = Asset("/templates/default.yaml");
  ASSERT_FALSE(missing) << "names are looked up as passed, without cleaning";
  EXPECT_EQ(missing.error().text(), "Asset /templates/default.yaml not found");
  EXPECT_EQ(Asset("templates/./default.yaml").error().text(),
            "Asset templates/./default.yaml not found");
  EXPECT_EQ(Asset("templates\\default.yaml").value(), Asset("templates/default.yaml").value());
  EXPECT_EQ(AssetInfo("x").error().text(), "AssetInfo x not found");
  EXPECT_EQ(AssetDigest("x"), "");
}

TEST(BuiltinTemplatesTest, AssetInfoRecordsNoSizeModeOrTime) {
  for (const std::string& name : AssetNames()) {
    auto info = AssetInfo(name);
    ASSERT_TRUE(info) << name;
    EXPECT_EQ(info->Name(), name);
    EXPECT_EQ(info->Size(), 0);
    EXPECT_EQ(info->Mode(), 0u);
    EXPECT_EQ(info->ModTime(), fs::Time{});
    EXPECT_FALSE(info->IsDir());
  }
}

TEST(BuiltinTemplatesDeathTest, MustAssetEndsTheProcess) {
  EXPECT_EQ(MustAsset("templates/default.yaml"), Asset("templates/default.yaml").value());
  EXPECT_EQ(MustAssetString("templates/default.yaml"), Asset("templates/default.yaml").value());
  EXPECT_EXIT(
      MustAsset("templates/missing.yaml"), ::testing::ExitedWithCode(2),
      HasSubstr("asset: Asset(templates/missing.yaml): Asset templates/missing.yaml not found"));
}

}  // namespace
}  // namespace nuvra::gen_templates
