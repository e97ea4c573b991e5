/*
 * Converts flag text to bools, integers and string lists, and writes lists back as text. ParseUint
 * and ParseInt share one digit reader that reports a failure kind, and each adds its own function
 * name and the full input to the error. The CSV pair handles a single record: the reader stops at
 * the first line end outside quotes, and the writer quotes fields that need it. No state is kept
 * between calls.
 */
#include "platform/cli/strconv.h"

#include "base/format.h"
#include "base/unicode.h"

namespace nuvra::cli {
namespace {

Error numError(std::string_view fn, std::string_view num, std::string_view why) {
  return Error(std::string(fn) + ": parsing " + Quote(num) + ": " + std::string(why),
               ErrorKind::kInvalid);
}

constexpr std::string_view kSyntax = "invalid syntax";
constexpr std::string_view kRange = "value out of range";

// Sets the bit by which ASCII lower case differs from upper case. Other characters may change too,
// so use the result only in comparisons with letters.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// "_" may only separate digits (a base prefix counts as a digit).
bool underscoreOK(std::string_view s) {
  // Holds the kind of the last character: '^' at the start, '0' for a digit or base prefix, '_'
  // for an underscore, '!' for anything else. An underscore must follow '0' and must not be last,
  // so "1_000" and "0x_1" pass while "_1", "1__0" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class NumFail { kNone, kSyntax, kRange };

// The digits part of ParseUint; on kRange the result is the maximum.
NumFail parseUnsigned(std::string_view s, int bits, uint64_t& out) {
  out = 0;
  if (s.empty()) return NumFail::kSyntax;
  const std::string_view s0 = s;
  int base = 10;
  // A prefix counts only with something after it. A lone "0x" falls to the octal case and fails at
  // the x, "010" gives 8, "08" is a syntax error, and "0" leaves no digits and gives 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t max = bits >= 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  // The smallest n for which n * base no longer fits in 64 bits; testing it before multiplying
  // prevents a wrap.
  const uint64_t cutoff = UINT64_MAX / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = lower(c) - 'a' + 10;
    } else {
      return NumFail::kSyntax;
    }
    if (d >= base) return NumFail::kSyntax;
    if (n >= cutoff) {
      // Returns without reading the rest, so twenty nines followed by a letter is a range error,
      // not a syntax error.
      out = max;
      return NumFail::kRange;
    }
    n *= base;
    uint64_t n1 = n + d;
    // The first test catches a wrap in the addition, the second the narrower limit: for 32 bits,
    // 4294967290 + 6 exceeds 4294967295.
    if (n1 < n || n1 > max) {
      out = max;
      return NumFail::kRange;
    }
    n = n1;
  }
  // Checks the text with its prefix, as the underscore in "0x_1" is allowed only because of it.
  if (underscores && !underscoreOK(s0)) return NumFail::kSyntax;
  out = n;
  return NumFail::kNone;
}

}  // namespace

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return std::unexpected(numError("strconv.ParseBool", s, kSyntax));
}

// Takes no sign: "+1" and "-1" are syntax errors.
Result<uint64_t> ParseUint(std::string_view s, int bits) {
  uint64_t n;
  switch (parseUnsigned(s, bits, n)) {
    case NumFail::kNone:
      return n;
    case NumFail::kSyntax:
      return std::unexpected(numError("strconv.ParseUint", s, kSyntax));
    case NumFail::kRange:
      break;
  }
  return std::unexpected(numError("strconv.ParseUint", s, kRange));
}

Result<int64_t> ParseInt(std::string_view s, int bits) {
  constexpr std::string_view fn = "strconv.ParseInt";
  if (s.empty()) return std::unexpected(numError(fn, s, kSyntax));
  std::string_view digits = s;
  bool neg = false;
  if (digits[0] == '+') {
    digits.remove_prefix(1);
  } else if (digits[0] == '-') {
    neg = true;
    digits.remove_prefix(1);
  }
  uint64_t un;
  NumFail fail = parseUnsigned(digits, bits, un);
  if (fail == NumFail::kSyntax) return std::unexpected(numError(fn, s, kSyntax));
  // The negative side reaches one further than the positive. For 64 bits, 9223372036854775808 is
  // accepted only after a minus, where 0 - un keeps the same bits and the cast gives the minimum.
  // bits must be from 1 to 64 for the shift to be valid.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (fail == NumFail::kRange || (!neg && un >= cutoff) || (neg && un > cutoff))
    return std::unexpected(numError(fn, s, kRange));
  return neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
}

Result<std::vector<std::string>> ReadCsvRecord(std::string_view s) {
  std::vector<std::string> fields;
  if (s.empty()) return fields;
  auto parseError = [](size_t column, std::string_view why) {
    return Error(
        "parse error on line 1, column " + std::to_string(column) + ": " + std::string(why),
        ErrorKind::kInvalid);
  };
  size_t pos = 0;  // byte offset into s; columns are 1-based
  while (true) {
    // Reaching the end here means the text ended in a comma, so "a," yields "a" and a last empty
    // field.
    if (pos >= s.size() || s[pos] != '"') {
      size_t end = s.find_first_of(",\n", pos);
      std::string_view field = s.substr(pos, end == std::string_view::npos ? end : end - pos);
      // Drops the carriage return of a line end; one before a comma stays in the field.
      if (!field.empty() && field.back() == '\r' &&
          (end == std::string_view::npos || s[end] == '\n'))
        field.remove_suffix(1);
      if (size_t q = field.find('"'); q != std::string_view::npos)
        return std::unexpected(parseError(pos + q + 1, "bare \" in non-quoted field"));
      fields.emplace_back(field);
      if (end != std::string_view::npos && s[end] == ',') {
        pos = end + 1;
        continue;
      }
      return fields;
    }
    // A quoted field runs to the next quote that is not doubled.
    std::string field;
    ++pos;
    while (true) {
      size_t q = s.find('"', pos);
      if (q == std::string_view::npos)
        return std::unexpected(
            parseError(s.size() + 1, "extraneous or missing \" in quoted-field"));
      field.append(s.substr(pos, q - pos));
      pos = q + 1;
      // A doubled quote stands for one quote in the value, so "a""b" in quotes reads as a"b.
      if (pos < s.size() && s[pos] == '"') {
        field.push_back('"');
        ++pos;
        continue;
      }
      if (pos < s.size() && s[pos] == ',') {
        fields.push_back(std::move(field));
        ++pos;
        break;
      }
      if (pos == s.size() || s[pos] == '\n' || s.substr(pos) == "\r" ||
          s.substr(pos, 2) == "\r\n") {
        fields.push_back(std::move(field));
        return fields;
      }
      // pos is already one past the quote, which makes it the quote's 1-based column.
      return std::unexpected(parseError(pos, "extraneous or missing \" in quoted-field"));
    }
  }
}

std::string WriteCsvRecord(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(',');
    const std::string& f = fields[i];
    bool quote = false;
    if (!f.empty()) {
      size_t p = 0;
      // Besides separators, quotes and line breaks, a leading space or a field that is exactly \.
      // calls for quotes.
      quote = f == "\\." || f.find_first_of(",\"\r\n") != std::string::npos ||
              IsSpace(DecodeRune(f, p));
    }
    if (!quote) {
      out += f;
      continue;
    }
    out.push_back('"');
    for (char c : f) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  return out;
}

}  // namespace nuvra::cli
