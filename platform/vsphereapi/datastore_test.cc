/*
 * Pins the text that DatastoreFileURL builds and the way ParseFileInfo reads file entries, with
 * good and bad input. Each XML sample goes through ParseXml first, so the second test also covers
 * how the instance type and element text reach the reader.
 */
#include "platform/vsphereapi/datastore.h"

#include <gtest/gtest.h>

namespace nuvra::vsphereapi {
namespace {

TEST(DatastoreFileURL, EscapesPathAndQuery) {
  struct Case {
    std::string sdk, datacenter, datastore, path, want;
  };
  // The second case shows the two escapings side by side. In the path a space becomes %20 and
  // slashes stay as separators, while in the query a space becomes + and the slashes of dcPath
  // become %2F.
  const std::vector<Case> cases = {
      {"https://vc.example/sdk", "/DC1", "ds1", "store/data/node/node.tgz",
       "https://vc.example/folder/store/data/node/node.tgz?dcPath=%2FDC1&dsName=ds1"},
      {"http://127.0.0.1:8989/sdk", "/Region/DC 2", "shared ds", "a b/c#d?e%f",
       "http://127.0.0.1:8989/folder/a%20b/c%23d%3Fe%25f?dcPath=%2FRegion%2FDC+2&dsName=shared+ds"},
  };
  for (const Case& c : cases) {
    auto u = DatastoreFileURL(c.sdk, c.datacenter, c.datastore, c.path);
    ASSERT_TRUE(u.has_value()) << u.error().text();
    EXPECT_EQ(*u, c.want);
  }
}

TEST(ParseFileInfo, ReadsTypeSizeAndTime) {
  auto n = ParseXml(
      R"(<file xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:type="FileInfo">)"
      R"(<path>node.tgz</path><fileSize>42</fileSize>)"
      R"(<modification>2024-05-02T10:00:00.25+02:00</modification><owner>root</owner></file>)");
  ASSERT_TRUE(n.has_value());
  const FileInfo f = ParseFileInfo(*n).value();
  EXPECT_EQ(f.Type, "FileInfo");
  EXPECT_FALSE(f.IsFolder());
  EXPECT_EQ(f.Path, "node.tgz");
  EXPECT_EQ(f.FileSize, 42);
  EXPECT_EQ(f.Owner, "root");
  ASSERT_TRUE(f.Modification.has_value());
  using namespace std::chrono;
  // The offset is taken off to reach UTC: 10:00:00.25 at +02:00 is 08:00:00.25.
  EXPECT_EQ(*f.Modification, sys_days(year(2024) / 5 / 2) + 8h + 250ms);

  auto folder = ParseXml(
      R"(<file xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:type="FolderFileInfo">)"
      R"(<path>data</path><modification>not a time</modification></file>)");
  ASSERT_TRUE(folder.has_value());
  // An unreadable time leaves Modification empty without failing the read, unlike the bad size
  // further down.
  EXPECT_TRUE(ParseFileInfo(*folder)->IsFolder());
  EXPECT_FALSE(ParseFileInfo(*folder)->Modification.has_value());
  // A well-formed time can be left out too: the year 9999 reads as none.
  auto far =
      ParseXml(R"(<file><path>x</path><modification>9999-12-31T23:59:59Z</modification></file>)");
  ASSERT_TRUE(far.has_value());
  EXPECT_FALSE(ParseFileInfo(*far)->Modification.has_value());

  // A size that is no number is an error naming the field.
  auto odd = ParseXml(R"(<file><path>x</path><fileSize>many</fileSize></file>)");
  ASSERT_TRUE(odd.has_value());
  auto read = ParseFileInfo(*odd);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(),
            R"(xml: cannot unmarshal "many" into field fileSize of type int64)");
}

}  // namespace
}  // namespace nuvra::vsphereapi
