/*
 * Compares the embedded templates with the source files they are built from and pins the error
 * texts for unknown names. The list from AssetDir drives the content checks, so a listed name that
 * Asset cannot find fails too.
 */
#include "common/pkg/gencert/templates/templates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace nuvra::gencert::templates {
namespace {

// A file that cannot be opened yields an empty string, not an error. Without NUVRA_SOURCE_DIR the
// path is relative to the working directory.
std::string SourceFile(const std::string& name) {
  const char* root = std::getenv("NUVRA_SOURCE_DIR");
  std::ifstream in(
      std::string(root != nullptr ? root : ".") + "/common/pkg/gencert/templates/files/" + name,
      std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(CredentialTemplates, TheFourFilesAsBuilt) {
  auto names = AssetDir("");
  ASSERT_TRUE(names.has_value());
  EXPECT_THAT(*names, ::testing::UnorderedElementsAre("abac-authz-policy.jsonl", "basic_auth.csv",
                                                      "config", "known_tokens.csv"));
  for (const std::string& name : *names) {
    auto text = Asset(name);
    ASSERT_TRUE(text.has_value()) << name;
    // Rules out a match between an empty template and a source file that could not be read.
    EXPECT_FALSE(text->empty()) << name;
    EXPECT_EQ(*text, SourceFile(name)) << name;
    EXPECT_EQ(MustAsset(name), *text);
  }
}

TEST(CredentialTemplates, UnknownNames) {
  // Names must match exactly: a prefix, an extra slash or another case is an unknown name.
  for (const char* name : {"", "nope", "files/config", "/config", "config/", "Config"}) {
    auto text = Asset(name);
    ASSERT_FALSE(text.has_value()) << name;
    EXPECT_EQ(text.error().text(), std::string("Asset ") + name + " not found");
  }
  for (const char* name : {"config", "templates", "x"}) {
    auto dir = AssetDir(name);
    ASSERT_FALSE(dir.has_value()) << name;
    EXPECT_EQ(dir.error().text(), std::string("Asset ") + name + " not found");
  }
}

TEST(CredentialTemplatesDeathTest, MustAssetEndsTheProcess) {
  EXPECT_EXIT((void)MustAsset("nope"), ::testing::ExitedWithCode(2),
              "asset: Asset\\(nope\\): Asset nope not found");
}

}  // namespace
}  // namespace nuvra::gencert::templates
