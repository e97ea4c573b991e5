/*
 * Pins both directions of the conversion with short texts and checks which byte position each kind
 * of bad input reports.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuvra {
namespace {

TEST(Base64, EncodesAndReadsBack) {
  // The explicit length keeps the zero byte and what follows it, where a plain literal would end.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00\x80", 4), "//4AgA=="},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    auto back = Base64Decode(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(*back, plain);
  }
  EXPECT_EQ(Base64Decode("Zm9v\r\nYg==\n").value(), "foob") << "line breaks are skipped";
}

TEST(Base64, BadInputNamesTheByte) {
  // In "Zm=v" the "=" itself is well placed; the "v" after it, at 3, is the fault.
  const std::vector<std::pair<std::string, size_t>> cases = {
      {"Zm9", 0}, {"Zm9vY", 4}, {"Z===", 1}, {"Zm=v", 3}, {"Zg==Zg==", 4}, {"Zm 9v", 2},
  };
  for (const auto& [text, at] : cases) {
    auto got = Base64Decode(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().text(), "illegal base64 data at input byte " + std::to_string(at))
        << text;
  }
}

}  // namespace
}  // namespace nuvra
