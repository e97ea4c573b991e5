/*
 * Binds an empty set of operations to an in-memory file system, then works through the set and
 * checks some results on the file system itself.
 */
#include "agent/pkg/utils/afero_fs.h"

#include <gtest/gtest.h>

namespace nuvra::utils {
namespace {

TEST(SetAferoFsTest, AllFiveOperationsUseTheGivenFileSystem) {
  auto mem = fs::NewMemFs();
  OSAbstraction set;
  OSAbstraction& same = SetAferoFs(set, mem);
  EXPECT_EQ(&same, &set);

  ASSERT_TRUE(set.OSMkdirAll("/etc/nuvra/sub", 0755));
  ASSERT_TRUE(set.IoutilWriteFile("/etc/nuvra/a.yaml", "x: 1\n", 0600));
  auto content = set.IoutilReadFile("/etc/nuvra/a.yaml");
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, "x: 1\n");
  EXPECT_EQ(*mem->ReadFile("/etc/nuvra/a.yaml"), "x: 1\n");
  auto info = set.OSStat("/etc/nuvra/a.yaml");
  ASSERT_TRUE(info);
  // The five bytes are the four visible characters of "x: 1" and the newline.
  EXPECT_EQ(info->Size(), 5);

  // A directory with entries and a missing path are refused, as a single
  // remove does.
  EXPECT_FALSE(set.OSRemove("/etc/nuvra"));
  auto missing = set.OSRemove("/etc/nuvra/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotExist));
  // The file is removed singly; sub can go because nothing was ever put in it, unlike its parent
  // above.
  EXPECT_TRUE(set.OSRemove("/etc/nuvra/a.yaml"));
  EXPECT_TRUE(set.OSRemove("/etc/nuvra/sub"));
  EXPECT_FALSE(*mem->Exists("/etc/nuvra/sub"));
}

}  // namespace
}  // namespace nuvra::utils
