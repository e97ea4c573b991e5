/*
 * Runs one set of behaviour tests against each object store that a StoreFactory parameter
 * describes. SetUp makes a new store per test, or skips when the factory gives a reason, and
 * TearDown closes it. The tests write through the store's interface and read back through its get,
 * info and list calls, which must agree with each other. Where stores may differ, such as in tags,
 * hashes or time resolution, the factory's traits choose what is expected; the rest holds for
 * every store.
 */
#include "testing/object-store-contract/object_store_contract.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace nuvra::object_store::contract {

namespace {

using namespace std::chrono_literals;

// 2026-03-04T05:06:07.123456789Z
const Time kTime = Time(std::chrono::duration_cast<Time::duration>(
    std::chrono::sys_days(std::chrono::year(2026) / 3 / 4).time_since_epoch() + 5h + 6min + 7s +
    123456789ns));

// Sorted, so that comparisons do not depend on the order in which a store lists its objects.
// Expected lists have to be in sorted order too.
std::vector<std::string> Names(const std::vector<ObjectInfo>& infos) {
  std::vector<std::string> names;
  for (const auto& i : infos) names.push_back(i.Name);
  std::sort(names.begin(), names.end());
  return names;
}

// Since 7 and 256 share no factor, 256 steps in a row reach every byte value, zero bytes and line
// breaks included. A store that treats content as text or stops at a zero byte fails on it.
std::string BinaryContent() {
  std::string s;
  for (int i = 0; i < 3000; ++i) s.push_back(static_cast<char>(i * 7 % 256));
  return s;
}

}  // namespace

// The skip comes before make, so a store whose surroundings are missing is never constructed.
void ObjectStoreContractTest::SetUp() {
  if (GetParam().unavailable) {
    if (std::string why = GetParam().unavailable(); !why.empty()) GTEST_SKIP() << why;
  }
  store_ = GetParam().make();
  ASSERT_NE(store_, nullptr);
}

void ObjectStoreContractTest::TearDown() {
  // TearDown also runs after a skipped or failed SetUp, when there may be no store to close.
  if (store_) {
    EXPECT_TRUE(store_->Close().has_value());
  }
}

// Stores each key with the key itself as content, using eight threads to shorten the wait for
// large sets. A thread that meets an error stops, while the others carry on; if several fail, the
// last error recorded is reported. The assertion ends only this function, so a caller that depends
// on the objects has to check for a fatal failure itself.
void PutAll(ObjectStore& store, const std::set<std::string>& keys) {
  const std::vector<std::string> list(keys.begin(), keys.end());
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::optional<Error> failure;  // guarded by mu
  {
    // The jthreads join when this vector goes out of scope, so after the block failure can be read
    // without the lock.
    std::vector<std::jthread> workers;
    for (int w = 0; w < 8; ++w) {
      workers.emplace_back([&] {
        // The atomic increment gives every index to one worker only, so no key is stored twice.
        for (size_t i = next++; i < list.size(); i = next++) {
          auto put = store.PutObject(list[i], list[i], kTime);
          if (!put) {
            std::lock_guard lock(mu);
            failure = put.error();
            return;
          }
        }
      });
    }
  }
  ASSERT_FALSE(failure.has_value()) << failure->text();
}

std::string ContractCaseName(const ::testing::TestParamInfo<StoreFactory>& info) {
  return info.param.name;
}

TEST_P(ObjectStoreContractTest, FreshStoreIsEmptyAndAnswersNotExist) {
  auto list = store().ListObjects("");
  ASSERT_TRUE(list.has_value()) << list.error().text();
  EXPECT_TRUE(list->empty());

  const std::string key = "data/node/node.tgz";
  auto get = store().GetObject(key);
  ASSERT_FALSE(get.has_value());
  EXPECT_TRUE(IsNotExist(get.error())) << get.error().text();
  // With no object there is nothing to be unmodified: the answer must be the not-exist error, not
  // a success without Info.
  auto cond = store().GetObjectIfModified(key, "some-tag");
  ASSERT_FALSE(cond.has_value());
  EXPECT_TRUE(IsNotExist(cond.error())) << cond.error().text();
  auto info = store().GetObjectInfo(key);
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(IsNotExist(info.error())) << info.error().text();
  // Some services, S3 among them, report success when a missing key is deleted, so this is asked
  // only of stores that promise the error.
  if (traits().delete_missing_is_not_exist) {
    auto del = store().DeleteObject(key);
    ASSERT_FALSE(del.has_value());
    EXPECT_TRUE(IsNotExist(del.error())) << del.error().text();
  }
}

TEST_P(ObjectStoreContractTest, PutThenReadRoundTripsContentAndMetadata) {
  struct Case {
    std::string key;
    std::string content;
  };
  // Covers text, arbitrary bytes and an object of size 0, which must be told apart from a missing
  // one.
  const std::vector<Case> cases = {
      {"data/master/manifest.yaml", "files:\n  a: b\n"},
      {"data/node/node.tgz", BinaryContent()},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto put = store().PutObject(c.key, c.content, kTime);
    ASSERT_TRUE(put.has_value()) << put.error().text();

    auto got = store().GetObject(c.key);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    ASSERT_TRUE(got->Info.has_value());
    EXPECT_EQ(got->Content, c.content);
    const ObjectInfo& info = *got->Info;
    EXPECT_EQ(info.Name, c.key);
    EXPECT_EQ(info.Size, static_cast<int64_t>(c.content.size()));
    if (traits().keeps_mod_time) {
      // Taken as a distance, because a store may round the time up as well as down.
      const auto diff = info.ModTime > kTime ? info.ModTime - kTime : kTime - info.ModTime;
      // The comparison is strict, so a resolution of 0 is raised to 1ns and then demands the exact
      // time. With a resolution of 1s, being off by 999999999ns still passes.
      EXPECT_LT(diff, std::max<std::chrono::nanoseconds>(traits().mod_time_resolution, 1ns));
    }
    if (traits().keeps_sha256) {
      EXPECT_EQ(info.SHA256hash, sha256sum(c.content));
    }
    // Three outcomes are possible: no tag at all, a tag equal to the content's SHA-256, or a tag
    // of the store's own making that only has to be present.
    if (!traits().keeps_etag) {
      EXPECT_TRUE(info.ETag.empty());
    } else if (traits().etag_is_sha256) {
      EXPECT_EQ(info.ETag, sha256sum(c.content));
    } else {
      EXPECT_FALSE(info.ETag.empty());
    }

    auto only_info = store().GetObjectInfo(c.key);
    ASSERT_TRUE(only_info.has_value()) << only_info.error().text();
    // Both ways to the metadata must give equal results in every field that the comparison covers.
    EXPECT_EQ(*only_info, info);
  }
}

TEST_P(ObjectStoreContractTest, PutReplacesAndDeleteRemoves) {
  const std::string key = "data/client/config";
  ASSERT_TRUE(store().PutObject(key, "one", kTime).has_value());
  // The new content is longer than the old and has 14 bytes, so a stale size or a partial
  // overwrite shows up in the checks below.
  ASSERT_TRUE(store().PutObject(key, "second version", kTime + 1s).has_value());
  auto got = store().GetObject(key);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->Content, "second version");
  EXPECT_EQ(got->Info->Size, 14);
  auto list = store().ListObjects("");
  ASSERT_TRUE(list.has_value());
  // Replacing must leave one entry in the list, not one for each write.
  EXPECT_EQ(Names(*list), std::vector<std::string>{key});

  auto del = store().DeleteObject(key);
  ASSERT_TRUE(del.has_value()) << del.error().text();
  auto after = store().GetObject(key);
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(IsNotExist(after.error())) << after.error().text();
  auto info = store().GetObjectInfo(key);
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(IsNotExist(info.error()));
  // The list is asked again because a store could drop the object and still keep its name.
  list = store().ListObjects("");
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
}

// A result without Info is how a store says that the object still has the caller's tag; a result
// with Info carries the full content and the current tag.
TEST_P(ObjectStoreContractTest, GetObjectIfModifiedComparesTheTag) {
  const std::string key = "data/master/discovery-master-0.yaml";
  ASSERT_TRUE(store().PutObject(key, "masters: [a]", kTime).has_value());
  auto first = store().GetObject(key);
  ASSERT_TRUE(first.has_value());
  const std::string tag = first->Info->ETag;

  // A store without tags cannot tell whether anything changed, so each call must return the
  // content, even for the empty tag that it handed out itself.
  if (!traits().keeps_etag) {
    for (const std::string& any : {std::string(), std::string("0123abcd"), tag}) {
      SCOPED_TRACE(any);
      auto got = store().GetObjectIfModified(key, any);
      ASSERT_TRUE(got.has_value()) << got.error().text();
      ASSERT_TRUE(got->Info.has_value());
      EXPECT_EQ(got->Content, "masters: [a]");
      EXPECT_TRUE(got->Info->ETag.empty());
    }
    return;
  }

  auto same = store().GetObjectIfModified(key, tag);
  ASSERT_TRUE(same.has_value()) << same.error().text();
  EXPECT_FALSE(same->Info.has_value());
  EXPECT_TRUE(same->Content.empty());

  // The last of these is the real tag with one character added, so a store that compares only the
  // beginning would wrongly report no change.
  for (const std::string& other : {std::string(), std::string("0123abcd"), tag + "x"}) {
    SCOPED_TRACE(other);
    auto changed = store().GetObjectIfModified(key, other);
    ASSERT_TRUE(changed.has_value()) << changed.error().text();
    ASSERT_TRUE(changed->Info.has_value());
    EXPECT_EQ(changed->Content, "masters: [a]");
    EXPECT_EQ(changed->Info->ETag, tag);
  }

  // A new content makes the old tag stale.
  ASSERT_TRUE(store().PutObject(key, "masters: [a, b]", kTime).has_value());
  auto stale = store().GetObjectIfModified(key, tag);
  ASSERT_TRUE(stale.has_value()) << stale.error().text();
  ASSERT_TRUE(stale->Info.has_value());
  EXPECT_EQ(stale->Content, "masters: [a, b]");

  if (traits().etag_follows_content) {
    // The first content returns with a time one hour later. A tag made from the content is then
    // the old one again, so the caller's first tag matches and no content is sent.
    ASSERT_TRUE(store().PutObject(key, "masters: [a]", kTime + 1h).has_value());
    auto again = store().GetObjectIfModified(key, tag);
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_FALSE(again->Info.has_value());
  }
}

TEST_P(ObjectStoreContractTest, ListMatchesPrefixesAsPlainText) {
  // "data/node" is a prefix of both "data/node/node.tgz" and "data/nodes-extra", while
  // "data/node/" fits only the first. This tells plain text matching from matching by directory.
  const std::vector<std::string> keys = {"data/master/a.yaml", "data/master/b.yaml",
                                         "data/node/node.tgz", "data/nodes-extra", "other"};
  // The content is "x" and the key, so each object has its own hash and a size one above its key's
  // length: 6 for "other". Metadata attached to the wrong name is noticed.
  for (const auto& k : keys) ASSERT_TRUE(store().PutObject(k, "x" + k, kTime).has_value());

  struct Case {
    std::string prefix;
    std::vector<std::string> want;
    // True for a prefix that ends inside a path element; these cases run only for stores that can
    // match there.
    bool mid_element;
  };
  const std::vector<Case> cases = {
      {"", keys, false},
      {"data/master/", {"data/master/a.yaml", "data/master/b.yaml"}, false},
      {"data/node/", {"data/node/node.tgz"}, false},
      {"data/node", {"data/node/node.tgz", "data/nodes-extra"}, true},
      {"data/m", {"data/master/a.yaml", "data/master/b.yaml"}, true},
      {"data/master/a", {"data/master/a.yaml"}, true},
      {"nothing/", {}, false},
  };
  for (const auto& c : cases) {
    if (c.mid_element && !traits().prefix_matches_mid_element) continue;
    SCOPED_TRACE("prefix " + c.prefix);
    auto list = store().ListObjects(c.prefix);
    ASSERT_TRUE(list.has_value()) << list.error().text();
    // A prefix that matches nothing gives an empty list, not an error.
    EXPECT_EQ(Names(*list), c.want);
    for (const auto& info : *list) {
      EXPECT_EQ(info.Size, static_cast<int64_t>(info.Name.size() + 1));
      if (traits().keeps_sha256) {
        EXPECT_EQ(info.SHA256hash, sha256sum("x" + info.Name));
      }
    }
  }
}

TEST_P(ObjectStoreContractTest, KeyRuleRefusesBadKeysEverywhere) {
  struct Case {
    std::string key;
    std::string message;
  };
  // The exact messages also fix which rule wins when a key breaks several: "../x" is refused for
  // leading to the parent, "a/.." for its dot segment, and "a/../b" under the double slash rule.
  const std::vector<Case> cases = {
      {"/x", "Path error: absolute paths are not allowed"},
      {"/", "Path error: absolute paths are not allowed"},
      {"../x", "Path error: paths leading to the parent dir are not allowed"},
      {"..", "Path error: paths leading to the parent dir are not allowed"},
      {".", "Path error: dot segment is not allowed in the path"},
      {"a/..", "Path error: dot segment is not allowed in the path"},
      {"a//b", "Path error: double slash, parent dirs, etc are not allowed"},
      {"./a", "Path error: double slash, parent dirs, etc are not allowed"},
      {"a/./b", "Path error: double slash, parent dirs, etc are not allowed"},
      {"a/../b", "Path error: double slash, parent dirs, etc are not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("key " + c.key);
    // Each operation must refuse the key with the same text, so a caller sees one error whichever
    // call it makes first.
    auto put = store().PutObject(c.key, "content", kTime);
    ASSERT_FALSE(put.has_value());
    EXPECT_EQ(put.error().text(), c.message);
    auto del = store().DeleteObject(c.key);
    ASSERT_FALSE(del.has_value());
    EXPECT_EQ(del.error().text(), c.message);
    auto get = store().GetObject(c.key);
    ASSERT_FALSE(get.has_value());
    EXPECT_EQ(get.error().text(), c.message);
    auto cond = store().GetObjectIfModified(c.key, "tag");
    ASSERT_FALSE(cond.has_value());
    EXPECT_EQ(cond.error().text(), c.message);
    auto info = store().GetObjectInfo(c.key);
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().text(), c.message);
    // A prefix goes through the same rule as a key, though "" and a trailing slash are allowed, as
    // the next test shows.
    auto list = store().ListObjects(c.key);
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().text(), c.message);
  }
  // None of the refused writes may have left an object behind.
  auto list = store().ListObjects("");
  ASSERT_TRUE(list.has_value()) << list.error().text();
  EXPECT_TRUE(list->empty());
}

// "" and keys ending in "/" are valid prefixes but name no object: writes
// and deletes refuse them, reads find nothing.
TEST_P(ObjectStoreContractTest, EmptyKeyAndDirectoryKeysNameNoObject) {
  // With this object in place "a/" is a prefix in use, and in a store kept as a file tree it would
  // be a real directory, which must not be read or deleted as an object.
  ASSERT_TRUE(store().PutObject("a/b", "below a", kTime).has_value());
  for (const std::string key : {"", "a/"}) {
    SCOPED_TRACE("key " + key);
    auto put = store().PutObject(key, "content", kTime);
    ASSERT_FALSE(put.has_value());
    // Only the start of the message is compared, so the rest may differ between the two keys and
    // between stores.
    EXPECT_TRUE(put.error().text().starts_with("Path error: ")) << put.error().text();
    auto del = store().DeleteObject(key);
    ASSERT_FALSE(del.has_value());
    EXPECT_TRUE(del.error().text().starts_with("Path error: ")) << del.error().text();
    auto get = store().GetObject(key);
    ASSERT_FALSE(get.has_value());
    EXPECT_TRUE(IsNotExist(get.error())) << get.error().text();
    auto info = store().GetObjectInfo(key);
    ASSERT_FALSE(info.has_value());
    EXPECT_TRUE(IsNotExist(info.error())) << info.error().text();
  }
  // The object below "a/" must have survived the refused write and delete, in the list as well as
  // in its content.
  auto list = store().ListObjects("a/");
  ASSERT_TRUE(list.has_value()) << list.error().text();
  EXPECT_EQ(Names(*list), std::vector<std::string>{"a/b"});
  auto got = store().GetObject("a/b");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Content, "below a");
}

TEST_P(ObjectStoreContractTest, ReturnedContentIsTheCallersOwn) {
  ASSERT_TRUE(store().PutObject("k", "original", kTime).has_value());
  auto got = store().GetObject("k");
  ASSERT_TRUE(got.has_value());
  // Changes the returned copy in both content and metadata; a store that handed out its own
  // buffers would show the changes in the second read.
  got->Content[0] = 'X';
  got->Info->Name = "changed";
  auto again = store().GetObject("k");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Content, "original");
  EXPECT_EQ(again->Info->Name, "k");
}

}  // namespace nuvra::object_store::contract
