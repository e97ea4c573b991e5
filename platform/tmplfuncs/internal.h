#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value.h"

namespace nuvra::tmplfuncs::internal {

// Simple case mapping: ASCII, Latin-1, Greek and Cyrillic letters.
char32_t ToUpperRune(char32_t r);
char32_t ToLowerRune(char32_t r);
std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);
// The text cut into its runes; a byte that is no UTF-8 stands alone.
std::vector<std::string> Runes(std::string_view s);
bool IsLetterOrDigit(char32_t r);
// Every word's first letter in upper case; words end at blanks and ASCII
// punctuation other than "_".
std::string Title(std::string_view s);

// A value as text: a text as itself, anything else in its default form.
std::string Strval(const Value& v);

// Argument conversions with the engine's wording for a mismatch.
[[nodiscard]] Result<std::string> StringArg(const Value& v);
[[nodiscard]] Result<int64_t> IntArg(const Value& v);
[[nodiscard]] Result<bool> BoolArg(const Value& v);

// Lenient conversions that never fail (0 for what is no number).
int64_t ToInt64(const Value& v);
double ToFloat64(const Value& v);

}  // namespace nuvra::tmplfuncs::internal
