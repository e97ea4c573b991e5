/*
 * Converts template values to plain C++ types and classifies, splits and re-cases text one decoded
 * character at a time. No state is kept between calls. The case tests beyond ASCII are derived
 * from the two case mappings, and the letter test builds on the case, number and punctuation
 * tests, so changing one range can alter several answers. Two families turn values into numbers:
 * the ones ending in Arg return an error for a wrong kind, while ToInt64 and ToFloat64 fall back
 * to 0 and cannot report failure.
 */
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/unicode.h"
#include "platform/tmplfuncs/internal.h"
#include "platform/tmplfuncs/tmplfuncs.h"

namespace nuvra::tmplfuncs {

// Strings, lists and maps are judged by size alone, so the string "0" is not empty although the
// integer 0 is. NaN is not empty either, because it compares unequal to 0.
bool IsEmpty(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBool:
      return !v.AsBool();
    case Value::Kind::kInt:
      return v.AsInt() == 0;
    case Value::Kind::kFloat:
      return v.AsFloat() == 0;
    default:
      return v.size() == 0;
  }
}

namespace internal {

// Returns the input when no range applies. One character maps to exactly one, so U+00DF, whose
// full upper case is two letters, stays as it is.
char32_t ToUpperRune(char32_t r) {
  if (r >= 'a' && r <= 'z') return r - 32;
  if (r < 0x80) return r;
  // U+00F7 is the division sign, sitting among the letters. U+00FF has its capital outside this
  // block, at U+0178, and needs its own line.
  if ((r >= 0xE0 && r <= 0xFE && r != 0xF7)) return r - 32;
  if (r == 0xFF) return 0x178;
  if (r >= 0x100 && r <= 0x17F && r != 0x130 && r != 0x131 && r != 0x138 && r != 0x149 &&
      r != 0x17F) {
    // Latin Extended-A pairs: upper at even code points before 0x138, odd after.
    if (r < 0x138) return (r % 2 == 1) ? r - 1 : r;
    // From U+0139 to U+0148 the capital is the odd one of a pair: U+013A gives U+0139.
    if (r < 0x149) return (r % 2 == 0) ? r - 1 : r;
    // From U+014A to U+0177 the capital is even again: U+014B gives U+014A.
    if (r < 0x178) return (r % 2 == 1) ? r - 1 : r;
    if (r == 0x17A || r == 0x17C || r == 0x17E) return r - 1;
    return r;
  }
  // Final sigma, U+03C2, is skipped because 32 below it lies the unassigned U+03A2. It shares the
  // capital U+03A3 with U+03C3, so raising and then lowering it yields U+03C3.
  if (r >= 0x3B1 && r <= 0x3C9 && r != 0x3C2) return r - 32;
  if (r == 0x3C2) return 0x3A3;
  if (r >= 0x430 && r <= 0x44F) return r - 32;
  if (r >= 0x450 && r <= 0x45F) return r - 80;
  return r;
}

// Mirrors the ranges of ToUpperRune. Change both together, or a character may pass IsUpperRune
// while its partner fails IsLowerRune.
char32_t ToLowerRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  if (r < 0x80) return r;
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 32;
  if (r == 0x178) return 0xFF;
  if (r >= 0x100 && r <= 0x17F && r != 0x130 && r != 0x131 && r != 0x138 && r != 0x149 &&
      r != 0x17F) {
    if (r < 0x138) return (r % 2 == 0) ? r + 1 : r;
    if (r < 0x149) return (r % 2 == 1) ? r + 1 : r;
    if (r < 0x178) return (r % 2 == 0) ? r + 1 : r;
    if (r == 0x179 || r == 0x17B || r == 0x17D) return r + 1;
    return r;
  }
  if (r >= 0x391 && r <= 0x3A9 && r != 0x3A2) return r + 32;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  return r;
}

bool IsUpperRune(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z';
  return ToLowerRune(r) != r;
}

bool IsLowerRune(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z';
  // Lower-case letters without an upper-case partner in the tables.
  if (r == 0xB5 || r == 0xDF || r == 0x138 || r == 0x149 || r == 0x17F) return true;
  return ToUpperRune(r) != r;
}

// Wider than the decimal digits: superscripts, fractions and circled numbers count too, so a match
// cannot simply be turned into a value from 0 to 9.
bool IsNumberRune(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return r == 0xB2 || r == 0xB3 || r == 0xB9 || (r >= 0xBC && r <= 0xBE) ||
         (r >= 0x660 && r <= 0x669) || (r >= 0x6F0 && r <= 0x6F9) || (r >= 0x966 && r <= 0x96F) ||
         r == 0x2070 || (r >= 0x2074 && r <= 0x2079) || (r >= 0x2080 && r <= 0x2089) ||
         (r >= 0x2150 && r <= 0x2189) || (r >= 0x2460 && r <= 0x249B) ||
         (r >= 0x24EA && r <= 0x24FF) || (r >= 0x2776 && r <= 0x2793) || r == 0x3007 ||
         (r >= 0x3021 && r <= 0x3029) || (r >= 0xFF10 && r <= 0xFF19);
}

bool IsPunctRune(char32_t r) {
  // The ASCII signs $ + < = > ^ ` | ~ are symbols rather than punctuation and give false.
  if (r < 0x80) {
    switch (r) {
      case '!':
      case '"':
      case '#':
      case '%':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case ',':
      case '-':
      case '.':
      case '/':
      case ':':
      case ';':
      case '?':
      case '@':
      case '[':
      case '\\':
      case ']':
      case '_':
      case '{':
      case '}':
        return true;
      default:
        return false;
    }
  }
  if (r < 0x100)
    return r == 0xA1 || r == 0xA7 || r == 0xAB || r == 0xB6 || r == 0xB7 || r == 0xBB || r == 0xBF;
  return r == 0x37E || r == 0x387 || (r >= 0x55A && r <= 0x55F) || r == 0x589 || r == 0x58A ||
         r == 0x5BE || r == 0x5C0 || r == 0x5C3 || r == 0x5C6 || r == 0x5F3 || r == 0x5F4 ||
         r == 0x60C || r == 0x60D || r == 0x61B || r == 0x61F || (r >= 0x66A && r <= 0x66D) ||
         r == 0x6D4 || r == 0x964 || r == 0x965 || (r >= 0x2010 && r <= 0x2027) ||
         (r >= 0x2030 && r <= 0x2043) || (r >= 0x2045 && r <= 0x2051) ||
         (r >= 0x2053 && r <= 0x205E) || r == 0x207D || r == 0x207E || r == 0x208D || r == 0x208E ||
         (r >= 0x2308 && r <= 0x230B) || r == 0x2329 || r == 0x232A ||
         (r >= 0x2768 && r <= 0x2775) || (r >= 0x27E6 && r <= 0x27EF) ||
         (r >= 0x2983 && r <= 0x2998) || (r >= 0x2E00 && r <= 0x2E4F) ||
         (r >= 0x3001 && r <= 0x3003) || (r >= 0x3008 && r <= 0x3011) ||
         (r >= 0x3014 && r <= 0x301F) || r == 0x3030 || r == 0x303D || r == 0x30A0 || r == 0x30FB ||
         (r >= 0xFE10 && r <= 0xFE19) || (r >= 0xFE30 && r <= 0xFE52) ||
         (r >= 0xFE54 && r <= 0xFE61) || r == 0xFE63 || r == 0xFE68 || r == 0xFE6A || r == 0xFE6B ||
         (r >= 0xFF01 && r <= 0xFF03) || (r >= 0xFF05 && r <= 0xFF0A) ||
         (r >= 0xFF0C && r <= 0xFF0F) || r == 0xFF1A || r == 0xFF1B || r == 0xFF1F || r == 0xFF20 ||
         (r >= 0xFF3B && r <= 0xFF3D) || r == 0xFF3F || r == 0xFF5B || r == 0xFF5D ||
         (r >= 0xFF5F && r <= 0xFF65);
}

// The order matters: cased characters are accepted before the excluded blocks are tested, and
// whatever is left counts as a letter if it is printable and not a space, number or punctuation
// mark.
bool IsLetterRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  if (r < 0x100)
    return r == 0xAA || r == 0xB5 || r == 0xBA || (r >= 0xC0 && r != 0xD7 && r != 0xF7);
  if (r <= 0x24F) return true;
  if (IsUpperRune(r) || IsLowerRune(r)) return true;
  // Marks, symbols and the blocks of punctuation, arrows, mathematical
  // operators, box drawing and the like are no letters.
  if ((r >= 0x2B0 && r <= 0x36F) || (r >= 0x2000 && r <= 0x2BFF) || (r >= 0x3000 && r <= 0x303F) ||
      (r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFE00 && r <= 0xFE6F) || r >= 0x1F000) {
    return false;
  }
  return IsPrint(r) && !IsSpace(r) && !IsNumberRune(r) && !IsPunctRune(r);
}

namespace {
std::string MapRunes(std::string_view s, char32_t (*f)(char32_t)) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t w = 0;
    const size_t start = i;
    const char32_t r = DecodeRune(s, i, &w);
    // The width tells a byte that failed to decode from a genuine U+FFFD in the text, which is
    // wider. Failed bytes are copied as they stand instead of being replaced.
    if (r == kRuneError && w <= 1) {
      out.append(s.substr(start, i - start));
      continue;
    }
    AppendRune(out, f(r));
  }
  return out;
}
}  // namespace

std::vector<std::string> Runes(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    const size_t start = i;
    // Only the advance of i is used. The pieces are cut from the input and not re-encoded, so
    // joining them gives s again.
    DecodeRune(s, i);
    out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string ToUpper(std::string_view s) { return MapRunes(s, ToUpperRune); }
std::string ToLower(std::string_view s) { return MapRunes(s, ToLowerRune); }

// Beyond ASCII this is much looser than IsLetterRune or IsNumberRune: being printable and not a
// space is enough.
bool IsLetterOrDigit(char32_t r) {
  if (r < 0x80) {
    return (r >= '0' && r <= '9') || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  }
  return !IsSpace(r) && IsPrint(r);
}

std::string Title(std::string_view s) {
  // ASCII punctuation other than the underscore starts a new word, so "it's" becomes "It'S" and
  // "a_b" becomes "A_b". Beyond ASCII only spaces do.
  auto separator = [](char32_t r) {
    if (r < 0x80) {
      return !((r >= '0' && r <= '9') || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') ||
               r == '_');
    }
    return IsSpace(r);
  };
  std::string out;
  // Starting from a space makes the first character count as the start of a word.
  char32_t prev = ' ';
  size_t i = 0;
  while (i < s.size()) {
    size_t w = 0;
    const size_t start = i;
    const char32_t r = DecodeRune(s, i, &w);
    if (r == kRuneError && w <= 1) {
      out.append(s.substr(start, i - start));
      prev = r;
      continue;
    }
    AppendRune(out, separator(prev) ? ToUpperRune(r) : r);
    prev = r;
  }
  return out;
}

// Go's reflect kinds of the values templates see.
std::string KindOf(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "invalid";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kInt:
      return "int";
    case Value::Kind::kFloat:
      return "float64";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kList:
      return "slice";
    case Value::Kind::kMap:
      return "map";
  }
  return "invalid";
}

std::string Strval(const Value& v) { return v.IsString() ? v.AsString() : v.String(); }

Result<std::string> StringArg(const Value& v) {
  if (v.IsString()) return v.AsString();
  if (v.IsNull()) return std::unexpected(Error("invalid value; expected string"));
  return std::unexpected(Error("wrong type for value; expected string; got " + v.TypeName()));
}

Result<int64_t> IntArg(const Value& v) {
  if (v.IsInt()) return v.AsInt();
  // Whole floats pass, so 3.0 gives 3 and 3.5 is an error. NaN fails the comparison with itself,
  // and the bound, just under 2^63, rejects infinity and keeps the cast defined.
  if (v.IsFloat() && std::trunc(v.AsFloat()) == v.AsFloat() && std::fabs(v.AsFloat()) < 9.2e18) {
    return static_cast<int64_t>(v.AsFloat());
  }
  if (v.IsNull()) return std::unexpected(Error("invalid value; expected int"));
  return std::unexpected(Error("wrong type for value; expected int; got " + v.TypeName()));
}

Result<bool> BoolArg(const Value& v) {
  if (v.IsBool()) return v.AsBool();
  if (v.IsNull()) return std::unexpected(Error("invalid value; expected bool"));
  return std::unexpected(Error("wrong type for value; expected bool; got " + v.TypeName()));
}

int64_t ToInt64(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return v.AsInt();
    case Value::Kind::kFloat: {
      const double f = v.AsFloat();
      if (std::isnan(f)) return 0;
      // The literal rounds to 2^63, one more than the largest int64_t. Casting such a value would
      // be undefined, so both ends are clamped.
      if (f >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
      if (f <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(f);
    }
    case Value::Kind::kBool:
      return v.AsBool() ? 1 : 0;
    case Value::Kind::kString: {
      std::string s = v.AsString();
      // "1.0" and "1." count as 1.
      if (const size_t dot = s.find('.'); dot != std::string::npos) {
        // Anything but zeros after the first dot gives 0 and not a truncated number: "1.50" is 0,
        // while "2.00" is 2.
        if (s.find_first_not_of('0', dot + 1) != std::string::npos) return 0;
        s.resize(dot);
      }
      if (s.empty()) return 0;
      errno = 0;
      char* end = nullptr;
      // Base prefixes 0x, 0o-style leading 0 and 0b are honoured.
      int base = 10;
      std::string digits = s;
      bool neg = false;
      // The sign is taken off first so that a base prefix can follow it: "-0x1F" is read as 1F in
      // base 16 and gives -31.
      if (digits[0] == '+' || digits[0] == '-') {
        neg = digits[0] == '-';
        digits.erase(0, 1);
      }
      if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.erase(0, 2);
      } else if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'b' || digits[1] == 'B')) {
        base = 2;
        digits.erase(0, 2);
      } else if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'o' || digits[1] == 'O')) {
        base = 8;
        digits.erase(0, 2);
      } else if (digits.size() > 1 && digits[0] == '0') {
        // A bare leading zero means octal: "017" is 15, and "08" is 0 because parsing stops at the
        // 8.
        base = 8;
      }
      // strtoll would accept a sign of its own, so a second one, as in "+-5", is refused here.
      if (digits.empty() || digits[0] == '+' || digits[0] == '-') return 0;
      const long long n = std::strtoll(digits.c_str(), &end, base);
      // errno was cleared above, so a nonzero value here comes from this parse, such as ERANGE on
      // overflow. Trailing characters also give 0.
      if (errno != 0 || *end != '\0') return 0;
      return neg ? -n : n;
    }
    default:
      return 0;
  }
}

double ToFloat64(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return static_cast<double>(v.AsInt());
    case Value::Kind::kFloat:
      return v.AsFloat();
    case Value::Kind::kBool:
      return v.AsBool() ? 1 : 0;
    case Value::Kind::kString: {
      const std::string& s = v.AsString();
      double d = 0;
      auto res = std::from_chars(s.data(), s.data() + s.size(), d);
      // The whole string must be a number: "1e3" is 1000 and "1.5x" is 0. from_chars takes no
      // leading plus or space, so "+1.5" is 0 as well.
      if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return 0;
      return d;
    }
    default:
      return 0;
  }
}

}  // namespace internal
}  // namespace nuvra::tmplfuncs
