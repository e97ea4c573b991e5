#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/error.h"
#include "base/value.h"
#include "platform/texttemplate/template.h"

namespace nuvra::tmplfuncs::internal {

// Texts that functions build are bounded so that a template cannot make the
// process exhaust its memory with one call.
inline constexpr size_t kMaxBuilt = 64u << 20;
// So are the lists they build.
inline constexpr int64_t kMaxItems = 1000000;

#define TRY(var, expr)                                   \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

inline texttemplate::Function Fixed(texttemplate::Func f, int n) {
  return texttemplate::Function(std::move(f), n, false);
}
inline texttemplate::Function Variadic(texttemplate::Func f, int n) {
  return texttemplate::Function(std::move(f), n, true);
}

[[nodiscard]] Result<std::string> StringArg(const Value& v);

// A function of texts only: f(s1, ..., sn).
template <class F>
texttemplate::Function Strings(int n, F f) {
  return Fixed(
      [f, n](texttemplate::Args a) -> Result<Value> {
        std::vector<std::string> s;
        for (int i = 0; i < n; ++i) {
          TRY(x, StringArg(a[i]));
          s.push_back(std::move(x));
        }
        return Value(f(s));
      },
      n);
}

// Simple case mapping: ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic
// letters.
char32_t ToUpperRune(char32_t r);
char32_t ToLowerRune(char32_t r);
std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);
// Go's unicode categories, exact for Latin-1 and close beyond it: letters
// of the scripts above, CJK ideographs and kana, and the common number and
// punctuation blocks.
bool IsUpperRune(char32_t r);
bool IsLowerRune(char32_t r);
bool IsLetterRune(char32_t r);
bool IsNumberRune(char32_t r);
bool IsPunctRune(char32_t r);
// strings.SplitN: at most n parts (all for n < 0, none for 0); an empty
// separator splits between runes.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int64_t n);
// The text cut into its runes; a byte that is no UTF-8 stands alone.
std::vector<std::string> Runes(std::string_view s);
bool IsLetterOrDigit(char32_t r);
// Every word's first letter in upper case; words end at blanks and ASCII
// punctuation other than "_".
std::string Title(std::string_view s);

// A value as text: a text as itself, anything else in its default form.
std::string Strval(const Value& v);
// Go's reflect kind of a value ("int", "slice", "map", "invalid" for null).
std::string KindOf(const Value& v);

// Argument conversions with the engine's wording for a mismatch.
[[nodiscard]] Result<int64_t> IntArg(const Value& v);
[[nodiscard]] Result<bool> BoolArg(const Value& v);

// Lenient conversions that never fail (0 for what is no number).
int64_t ToInt64(const Value& v);
double ToFloat64(const Value& v);

// Base64 (the shared one of base/) and Base32 with the standard alphabets
// and padding. Decoding skips line breaks and names the first bad byte as Go
// does ("illegal base64 data at input byte 4").
using ::nuvra::Base64Decode;
using ::nuvra::Base64Encode;
std::string Base32Encode(std::string_view s);
[[nodiscard]] Result<std::string> Base32Decode(std::string_view s);

// The groups of functions, each added to the generic library's map.
void AddText(texttemplate::FuncMap& f);
void AddNumbers(texttemplate::FuncMap& f);
void AddCrypto(texttemplate::FuncMap& f);
void AddSystem(texttemplate::FuncMap& f);
void AddURL(texttemplate::FuncMap& f);

}  // namespace nuvra::tmplfuncs::internal
