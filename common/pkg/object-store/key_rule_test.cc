/*
 * Pins down the path rules, the ETag and digest helpers and the error predicates that the stores
 * build on. Tables feed inputs to one function at a time and compare the result in full, so even a
 * changed wording of a path error fails here. The two key tests belong together: a path that
 * isValidRelPath accepts may still be refused by isValidObjectKey.
 */
#include <gtest/gtest.h>

#include "common/pkg/object-store/object_store.h"
#include "platform/fs/path.h"

namespace nuvra::object_store {
namespace {

constexpr const char* kAbsolute = "Path error: absolute paths are not allowed";
constexpr const char* kDot = "Path error: dot segment is not allowed in the path";
constexpr const char* kParent = "Path error: paths leading to the parent dir are not allowed";
constexpr const char* kDouble = "Path error: double slash, parent dirs, etc are not allowed";
constexpr const char* kNul = "Path error: NUL bytes are not allowed in the path";
constexpr const char* kUTF8 = "Path error: the path is not valid UTF-8";
constexpr const char* kControl = "Path error: control characters are not allowed in the path";

// The message depends on where the path leads. a/.. ends where it began and gets the dot message,
// a/../../x climbs out and gets the parent message, and a/b/../c stays inside but is not in its
// shortest form, so it gets the general one.
TEST(KeyRule, Table) {
  struct Case {
    std::string key;
    const char* message;  // null: valid
  };
  // The split literal keeps the e from being read as part of the hex escape before it. The
  // explicit length carries the string past its embedded NUL. \xc0\xaf is an overlong form of a
  // slash, and \xc2\x85 is valid UTF-8 for a control character.
  const std::vector<Case> cases = {
      {"", nullptr},
      {"data", nullptr},
      {"data/master/", nullptr},
      {"data/master/manifest.yaml", nullptr},
      {"a..b/c.", nullptr},
      {"...", nullptr},
      {"~tmpx", nullptr},
      {"/", kAbsolute},
      {"/data/master", kAbsolute},
      {"//x", kAbsolute},
      {".", kDot},
      {"./", kDot},
      {"a/..", kDot},
      {"a/../", kDot},
      {"a/b/../..", kDot},
      {"..", kParent},
      {"../", kParent},
      {"../x", kParent},
      {"a/../../x", kParent},
      {"a//b", kDouble},
      {"a/b//", kDouble},
      {"./a", kDouble},
      {"a/./b", kDouble},
      {"a/.", kDouble},
      {"a/b/../c", kDouble},
      {"data/node/gr\xc3\xbc\xc3\x9f"
       "e",
       nullptr},
      {std::string("data/a\0b", 9), kNul},
      {"data/\xff", kUTF8},
      {"data/\xc3", kUTF8},
      {"data/\xc0\xaf", kUTF8},
      {"data/a\r\nb", kControl},
      {"data/\x7f", kControl},
      {"data/\xc2\x85", kControl},
      {"\t/x", kControl},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("key " + c.key);
    auto st = isValidRelPath(c.key);
    if (c.message == nullptr) {
      // The streamed text is evaluated only on failure, so error() is not called on a success.
      EXPECT_TRUE(st.has_value()) << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), c.message);
    }
  }
}

// A trailing slash or an empty string is a valid prefix for listing but names no object.
TEST(KeyRule, ObjectKeysMustNameAnObject) {
  EXPECT_TRUE(isValidObjectKey("data/node/node.tgz").has_value());
  for (const std::string key : {"", "data/", "a/b/"}) {
    auto st = isValidObjectKey(key);
    ASSERT_FALSE(st.has_value()) << key;
    EXPECT_TRUE(st.error().text().starts_with("Path error: ")) << st.error().text();
  }
  // The general rule comes first.
  auto st = isValidObjectKey("/x/");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), kAbsolute);
}

TEST(CleanPath, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},       {"a/b", "a/b"},         {"a//b/", "a/b"},  {"./a/./b", "a/b"},
      {"a/../b", "b"}, {"../../a", "../../a"}, {"a/../..", ".."}, {"/../a", "/a"},
      {"/", "/"},      {"//a//", "/a"},        {"a/b/..", "a"},
  };
  // Parent segments cancel only a name before them: in a/../.. the first removes a and the second
  // stays, while at the root they vanish.
  for (const auto& [in, want] : cases) EXPECT_EQ(fs::Clean(in), want) << in;
}

TEST(UnquoteETag, Table) {
  const std::vector<std::pair<std::optional<std::string_view>, std::string>> cases = {
      {std::nullopt, ""}, {"", ""},   {"  \"abc\"\t", "abc"}, {"\"abc", "abc"},
      {"abc\"", "abc"},   {"\"", ""}, {"\"\"\"", "\""},       {"W/\"x\"", "W/\"x"},
  };
  // At most one quote comes off each end, independently of the other: three quotes leave one, and
  // W/"x" loses just its last.
  for (const auto& [in, want] : cases) EXPECT_EQ(unquoteETag(in), want) << in.value_or("<none>");
}

TEST(Sha256Sum, KnownDigests) {
  EXPECT_EQ(sha256sum(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256sum("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Errors, NotExistAndPermissionTests) {
  EXPECT_TRUE(IsNotExist(ErrNotExist()));
  EXPECT_EQ(ErrNotExist().text(), "file does not exist");
  EXPECT_TRUE(IsNotExist(Error::Errno(ENOENT, "open", "/x")));
  EXPECT_FALSE(IsNotExist(Error::Errno(EACCES, "open", "/x")));
  // The same text without the not-exist identity does not count, whereas the permission test below
  // recognises an error by its text.
  EXPECT_FALSE(IsNotExist(Error("file does not exist")));
  EXPECT_TRUE(
      IsPermission(Error("Error response status code 401(401 Unauthorized): "
                         "Authorization error: Access denied")));
  EXPECT_FALSE(IsPermission(Error("Error response status code 500(500 Internal Server Error)")));
}

}  // namespace
}  // namespace nuvra::object_store
