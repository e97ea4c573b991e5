/*
 * Checks the texts and kinds of errors made from errno values, by wrapping and as lists, and that
 * a Result carries one.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/format.h"

namespace nuvra {
namespace {

TEST(Error, WrapKeepsKindAndJoinsText) {
  Error e = Error::Errno(ENOENT, "open", "/x/y");
  EXPECT_EQ(e.text(), "open /x/y: no such file or directory");
  EXPECT_TRUE(e.Is(ErrorKind::kNotExist));
  // Two layers of wrapping show that the kind and the errno value pass through more than one
  // level.
  Error w = Error::Wrap(Error::Wrap(e, "reading config"), "loading");
  EXPECT_EQ(w.text(), "loading: reading config: open /x/y: no such file or directory");
  EXPECT_TRUE(w.Is(ErrorKind::kNotExist));
  EXPECT_FALSE(w.Is(ErrorKind::kTimeout));
  EXPECT_EQ(w.errnum(), ENOENT);
}

TEST(Error, ErrnoTexts) {
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EXDEV), "invalid cross-device link");
  // Without a path, the colon follows the operation directly.
  EXPECT_EQ(Error::Errno(EEXIST, "mkdir").text(), "mkdir: file exists");
}

TEST(Error, ListText) {
  Error l = Error::List({Error("a"), Error("say \"hi\"")});
  EXPECT_TRUE(l.IsList());
  // The quotes inside the second member come out escaped.
  EXPECT_EQ(l.text(), "[\"a\",\"say \\\"hi\\\"\"]");
}

TEST(Error, ResultCarriesError) {
  auto f = [](bool ok) -> Result<int> {
    if (ok) return 7;
    return std::unexpected(Errorf("bad %d", 3));
  };
  EXPECT_EQ(*f(true), 7);
  EXPECT_EQ(f(false).error().text(), "bad 3");
}

}  // namespace
}  // namespace nuvra
