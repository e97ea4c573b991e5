/*
 * Checks trimming, splitting, decoding and validation on Unicode blanks and on malformed bytes,
 * written as escapes so that the exact input is visible.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

namespace nuvra {
namespace {

TEST(Unicode, TrimSpaceUsesUnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace(" \t\n a b \r\v\f"), "a b");
  EXPECT_EQ(TrimSpace("\u00a0x\u3000"), "x");
  EXPECT_EQ(TrimSpace("\u2003\u2028"), "");
  // A non-breaking space is white space, an ideograph is not.
  EXPECT_EQ(TrimSpace("\u4e16 "), "\u4e16");
  EXPECT_EQ(TrimSpace(""), "");
}

TEST(Unicode, Fields) {
  EXPECT_EQ(Fields("  a b\u00a0c\t\n"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(Fields(" \t ").empty());
}

TEST(Unicode, DecodeInvalid) {
  // After the a come a byte that cannot start a rune and a three-byte sequence cut after two
  // bytes; each failure must advance by one.
  std::string s = "a\xff\xe4\xb8";
  size_t pos = 0;
  EXPECT_EQ(DecodeRune(s, pos), U'a');
  EXPECT_EQ(DecodeRune(s, pos), kRuneError);
  EXPECT_EQ(pos, 2u);
  EXPECT_EQ(DecodeRune(s, pos), kRuneError);
  EXPECT_EQ(RuneCount("h\u00e9llo"), 5u);
}

TEST(Unicode, ValidUTF8) {
  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_TRUE(ValidUTF8("h\xc3\xa9llo \xef\xbf\xbd"));
  // The explicit length carries the text past the embedded NUL, where a plain literal would end.
  EXPECT_TRUE(ValidUTF8(std::string("nul \0 inside", 13)));
  EXPECT_FALSE(ValidUTF8("bad \xff"));
  EXPECT_FALSE(ValidUTF8("cut \xc3"));
  // These bytes have the right shape but decode to 0xD800, a surrogate.
  EXPECT_FALSE(ValidUTF8("surrogate \xed\xa0\x80"));
}

}  // namespace
}  // namespace nuvra
