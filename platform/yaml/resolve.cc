/*
 * Decides what YAML scalar text means and renders floats as mapping keys. ResolvePlain tries null,
 * boolean, integer and float in that order and keeps the text as a string if none fits. The reader
 * also calls the single parsers for explicit tags, and the writer uses them to decide on quoting,
 * so a change to the accepted forms alters both what is read and what is written quoted. The
 * functions share only constant tables.
 */
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "platform/yaml/yaml.h"
#include "platform/yaml/yaml_internal.h"

namespace nuvra::yaml {
namespace {

constexpr std::array<std::string_view, 5> kNulls = {"", "~", "null", "Null", "NULL"};
// Matching is exact, so a mixed spelling such as "yEs" stays a string.
constexpr std::array<std::string_view, 11> kTrue = {
    "y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON",
};
constexpr std::array<std::string_view, 11> kFalse = {
    "n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF",
};

// Empty entries are skipped, so empty text never matches here; IsNullText tests for it separately.
bool OneOf(std::string_view s, auto const& set) {
  for (std::string_view e : set) {
    if (!e.empty() && e == s) return true;
  }
  return false;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// 99 is above every base in use, so the single test d >= base rejects both non-digits and digits
// too large for the base.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Matches [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? and reports
// whether a "." or an exponent was present.
bool FloatSyntax(std::string_view s, bool* hasPointOrExp) {
  size_t i = 0;
  *hasPointOrExp = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  // Without leading digits a point and at least one digit must follow: ".5" passes, "." does not,
  // though "1." does.
  if (digits == 0) {
    if (i >= s.size() || s[i] != '.') return false;
    ++i;
    size_t frac = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++frac;
    if (frac == 0) return false;
    *hasPointOrExp = true;
  } else if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    *hasPointOrExp = true;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp;
    if (exp == 0) return false;
    *hasPointOrExp = true;
  }
  // Leftover text means no match: "1.5x" stops at 3 of 4.
  return i == s.size();
}

}  // namespace

// Expects underscores to be stripped already. Overflow is reported apart from bad syntax, so that
// ResolvePlain can retry a huge integer as a float.
IntParse ParseYamlInt(std::string_view s) {
  IntParse out;
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  int base = 10;
  // A lone "0" has no second character and stays decimal. A bare leading zero means octal, so
  // "010" is 8 and "08" fails on its last digit.
  if (i + 1 < s.size() && s[i] == '0') {
    char p = s[i + 1];
    if (p == 'x' || p == 'X') {
      base = 16, i += 2;
    } else if (p == 'o' || p == 'O') {
      base = 8, i += 2;
    } else if (p == 'b' || p == 'B') {
      base = 2, i += 2;
    } else {
      base = 8, i += 1;
    }
  }
  // Nothing is left to read after "", "+" or "0x".
  if (i >= s.size()) return out;
  out.decimal = base == 10;
  // Accumulate the magnitude in unsigned 64 bits, noting overflow.
  uint64_t mag = 0;
  bool overflow = false;
  // The loop goes on after an overflow, because a bad digit further along must still make the text
  // a syntax failure.
  for (; i < s.size(); ++i) {
    int d = DigitValue(s[i]);
    if (d >= base) return out;
    // Tests before multiplying, as unsigned arithmetic would wrap silently. In base 10,
    // 1844674407370955161 may still take a 5, giving the 64-bit maximum, but not a 6.
    if (mag > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) /
                  static_cast<uint64_t>(base)) {
      overflow = true;
    } else {
      mag = mag * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
  }
  out.syntax_ok = true;
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The negative side reaches one further, to 2^63.
  if (overflow || (!neg && mag > kMaxPos) || (neg && mag > kMaxPos + 1)) {
    out.overflow = true;
    return out;
  }
  out.ok = true;
  // Negating while unsigned keeps the lowest int64 defined; its magnitude does not fit the signed
  // type.
  out.value = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return out;
}

std::optional<double> ParseYamlFloat(std::string_view s, bool requirePointOrExp) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    return std::numeric_limits<double>::infinity();
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -std::numeric_limits<double>::infinity();
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  std::string clean;
  clean.reserve(s.size());
  for (char c : s) {
    if (c != '_') clean.push_back(c);
  }
  // Checks the original text, since "_1.5" would look valid once cleaned.
  if (!clean.empty() && s[0] == '_') return std::nullopt;
  bool point_or_exp = false;
  if (!FloatSyntax(clean, &point_or_exp)) return std::nullopt;
  if (requirePointOrExp && !point_or_exp) return std::nullopt;
  std::string_view body = clean;
  // from_chars accepts a leading minus but not a plus.
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  double d = 0;
  // On a range error d is left unset by from_chars, although ptr still moves past the number, so
  // the result is chosen by hand below.
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
  if (ptr != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large: infinity with the sign; too small: zero.
    bool neg = body[0] == '-';
    bool big = false;
    size_t e = body.find_first_of("eE");
    if (e != std::string_view::npos)
      big = body.substr(e + 1).find('-') == std::string_view::npos;
    else
      big = true;
    if (big)
      return neg ? -std::numeric_limits<double>::infinity()
                 : std::numeric_limits<double>::infinity();
    return neg ? -0.0 : 0.0;
  }
  return d;
}

bool IsNullText(std::string_view s) { return s.empty() || OneOf(s, kNulls); }
std::optional<bool> ParseYamlBool(std::string_view s) {
  if (OneOf(s, kTrue)) return true;
  if (OneOf(s, kFalse)) return false;
  return std::nullopt;
}

Value ResolvePlain(std::string_view text) {
  if (IsNullText(text)) return Value();
  if (auto b = ParseYamlBool(text)) return Value(*b);
  // Reading the first character is valid because empty text has already returned as null.
  char c = text[0];
  if (c == '.' || c == '+' || c == '-' || IsDigit(c)) {
    std::string clean;
    clean.reserve(text.size());
    for (char ch : text) {
      if (ch != '_') clean.push_back(ch);
    }
    IntParse ip = ParseYamlInt(clean);
    if (ip.ok) return Value(ip.value);
    // Digits alone count as a float only after integer overflow: "18446744073709551616" becomes a
    // double, while "08" stays a string.
    if (auto f = ParseYamlFloat(text, /*requirePointOrExp=*/!ip.overflow)) return Value(*f);
  }
  return Value(std::string(text));
}

// Fixed notation without an exponent, so the key 1e3 becomes "1000" and 1.0 becomes "1", the same
// text as the integer 1. The buffer holds the longest double in this form, which is under 400
// characters.
std::string FloatKeyText(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

}  // namespace nuvra::yaml
