/*
 * Converts a loosely typed Value to strings, booleans, numbers, durations, times, lists and maps,
 * and reads several of these from plain text. The conversions choose by the kind the value holds
 * and hand strings to the text parsers, while lists and maps go element by element through the
 * scalar conversions. The parsers and the functions ending in E report failure as nullopt; the
 * plain forms turn it into zero, false or an empty result, so a caller that must tell a bad value
 * from a real zero needs the optional form. The one state kept between calls is a locale that
 * ToLower creates on first need.
 */
#include "ormel/cast.h"

#include <locale.h>
#include <wctype.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cwctype>
#include <limits>

#include "base/unicode.h"
#include "platform/json/json.h"

namespace nuvra::ormel {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string FixedFloat(double f) {
  // These are spelled out here because to_chars would write "nan" and "inf".
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  // Fixed notation stays well below 400 characters: the largest double has 309 digits, and 5e-324
  // takes 326 characters. That is why the result is used without looking at its error code.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// Unsigned magnitude with Go's base-0 prefixes; nullopt on bad syntax or
// overflow.
std::optional<uint64_t> ParseMagnitude(std::string_view s) {
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16, s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8, s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2, s.remove_prefix(2);
    } else {
      // A bare leading zero means octal: "010" gives 8 and "08" fails. A lone "0" is too short for
      // this branch and is read as decimal.
      base = 8, s.remove_prefix(1);
    }
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The whole text has to be consumed, so "12a" fails instead of giving 12. For an unsigned target
  // from_chars takes no sign either, which makes "--5" and "0x-5" fail.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// An array or a scalar is valid JSON but gives nullopt here, so callers can use AsMap on the
// result without another check.
std::optional<Value> JsonObject(std::string_view s) {
  auto v = json::Read(s);
  if (!v || !v->IsMap()) return std::nullopt;
  return std::move(*v);
}

}  // namespace

std::string ToString(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString:
      return v.AsString();
    case Value::Kind::kBool:
      return v.AsBool() ? "true" : "false";
    case Value::Kind::kInt:
      return std::to_string(v.AsInt());
    case Value::Kind::kFloat:
      // Large floats come out in full digits, without an exponent: 1e21 becomes a 1 followed by 21
      // zeros.
      return FixedFloat(v.AsFloat());
    default:
      // Null, lists and maps have no text form here and give the empty string.
      return "";
  }
}

std::optional<bool> ParseBoolText(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

bool ToBool(const Value& v) {
  if (v.IsBool()) return v.AsBool();
  if (v.IsInt()) return v.AsInt() != 0;
  // Only the spellings of ParseBoolText count, so the string "2" gives false although the integer
  // 2 gives true.
  if (v.IsString()) return ParseBoolText(v.AsString()).value_or(false);
  return false;
}

// The sign is taken off before the base prefix is looked at, so "-0x10" gives -16.
std::optional<int64_t> ParseIntText(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto mag = ParseMagnitude(s);
  if (!mag) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The negative range reaches one further: 9223372036854775808 is refused without a minus sign
  // and accepted with one.
  if ((!neg && *mag > kMax) || (neg && *mag > kMax + 1)) return std::nullopt;
  // Negating while still unsigned keeps the lowest value defined: 0 - 2^63 wraps to 2^63, which
  // converts to the int64_t minimum. Negating it as a signed number would overflow.
  return neg ? static_cast<int64_t>(0 - *mag) : static_cast<int64_t>(*mag);
}

std::optional<uint64_t> ParseUintText(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  return ParseMagnitude(s);
}

std::optional<int64_t> ToInt64E(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return v.AsInt();
    case Value::Kind::kFloat: {
      double f = v.AsFloat();
      // A cast from a double out of range is undefined, so the limits come first. As a double the
      // upper literal rounds to 2^63, hence ">=", while -2^63 is exact and still allowed. NaN
      // needs its own test because it compares false with both limits.
      if (std::isnan(f) || f >= 9.223372036854775807e18 || f < -9.223372036854775808e18) {
        return std::nullopt;
      }
      // The cast drops the fraction toward zero: -2.9 gives -2.
      return static_cast<int64_t>(f);
    }
    case Value::Kind::kBool:
      return v.AsBool() ? 1 : 0;
    case Value::Kind::kString:
      // Strings are read as integers only: "3.7" gives nullopt, while the float 3.7 gives 3.
      return ParseIntText(v.AsString());
    default:
      return std::nullopt;
  }
}

int64_t ToInt64(const Value& v) { return ToInt64E(v).value_or(0); }

std::optional<uint64_t> ToUint64E(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      if (v.AsInt() < 0) return std::nullopt;
      return static_cast<uint64_t>(v.AsInt());
    case Value::Kind::kFloat: {
      double f = v.AsFloat();
      // The upper literal rounds to 2^64, the first value that does not fit. A negative fraction
      // such as -0.5 is refused, not cut to 0.
      if (std::isnan(f) || f < 0 || f >= 1.8446744073709551615e19) return std::nullopt;
      return static_cast<uint64_t>(f);
    }
    case Value::Kind::kBool:
      return v.AsBool() ? 1 : 0;
    case Value::Kind::kString:
      if (v.AsString().starts_with('-')) return std::nullopt;
      return ParseUintText(v.AsString());
    default:
      return std::nullopt;
  }
}

uint64_t ToUint64(const Value& v) { return ToUint64E(v).value_or(0); }

std::optional<double> ParseFloatText(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  // from_chars does not accept a leading plus, so the sign is handled here and applied at the end.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  std::string lower = ToLower(body);
  if (lower == "inf" || lower == "infinity") {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  // from_chars would take a minus sign of its own, so without this test "+-5" would read as a
  // number.
  if (body.empty() || !(IsDigit(body[0]) || body[0] == '.')) return std::nullopt;
  double d = 0;
  auto [ptr, ec] =
      std::from_chars(body.data(), body.data() + body.size(), d, std::chars_format::general);
  if (ptr != body.data() + body.size()) return std::nullopt;
  // A number too large for a double, such as "1e999", fails instead of becoming infinity; infinity
  // has to be named.
  if (ec == std::errc::result_out_of_range) return std::nullopt;
  return neg ? -d : d;
}

double ToFloat64(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return static_cast<double>(v.AsInt());
    case Value::Kind::kFloat:
      return v.AsFloat();
    case Value::Kind::kBool:
      return v.AsBool() ? 1 : 0;
    case Value::Kind::kString:
      return ParseFloatText(v.AsString()).value_or(0);
    default:
      return 0;
  }
}

Duration ToDuration(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return Duration{v.AsInt()};
    case Value::Kind::kFloat: {
      double f = v.AsFloat();
      // The limit lies just under 2^63, about 9.223e18, so the cast below cannot overflow in
      // either direction.
      if (std::isnan(f) || std::fabs(f) >= 9.2e18) return Duration{0};
      return Duration{static_cast<int64_t>(f)};
    }
    case Value::Kind::kString: {
      const std::string& s = v.AsString();
      // One unit letter or the micro sign anywhere makes the string go to ParseDuration as it is.
      // Otherwise it counts as nanoseconds: "1500" is parsed as "1500ns".
      bool has_unit =
          s.find_first_of("nsuhm") != std::string::npos || s.find("\xc2\xb5") != std::string::npos;
      auto d = ParseDuration(has_unit ? s : s + "ns");
      return d ? *d : Duration{0};
    }
    default:
      return Duration{0};
  }
}

namespace {

// Reads exactly n digits and leaves any that follow. Both s and out are changed only once all n
// have passed, so a failed call leaves them as they were.
bool TakeDigits(std::string_view& s, size_t n, int* out) {
  if (s.size() < n) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!IsDigit(s[i])) return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  s.remove_prefix(n);
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so a leap day falls at its end. 1970-01-01 becomes year 1969
  // with era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division rounds toward zero, so negative years are shifted first to round down. January of
  // year 0 needs this, as it counts as year -1.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Gives the days before the month, counted from March: 0 for March, 31 for April, 61 for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// RFC 3339 and its relatives: a date, optionally "T" or " " and a time with
// optional fraction, optionally Z or a numeric zone; no zone means UTC.
std::optional<Time> ParseTimeText(std::string_view s) {
  int y, mo, d, h = 0, mi = 0, sec = 0;
  if (!TakeDigits(s, 4, &y) || s.empty() || s[0] != '-') return std::nullopt;
  s.remove_prefix(1);
  if (!TakeDigits(s, 2, &mo) || s.empty() || s[0] != '-') return std::nullopt;
  s.remove_prefix(1);
  if (!TakeDigits(s, 2, &d)) return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
  int64_t nanos = 0;
  int64_t offset = 0;
  if (!s.empty()) {
    if (s[0] != 'T' && s[0] != 't' && s[0] != ' ') return std::nullopt;
    s.remove_prefix(1);
    if (!TakeDigits(s, 2, &h) || s.empty() || s[0] != ':') return std::nullopt;
    s.remove_prefix(1);
    if (!TakeDigits(s, 2, &mi) || s.empty() || s[0] != ':') return std::nullopt;
    s.remove_prefix(1);
    if (!TakeDigits(s, 2, &sec)) return std::nullopt;
    // Second 60 is let through for leap seconds; the sum below carries it into the next minute.
    if (h > 23 || mi > 59 || sec > 60) return std::nullopt;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      // The first digit is worth 100,000,000 ns, so ".25" gives 250,000,000. After nine digits the
      // scale reaches 0 and further digits are read but add nothing.
      int64_t scale = 100000000;
      size_t n = 0;
      while (!s.empty() && IsDigit(s[0])) {
        if (scale > 0) nanos += (s[0] - '0') * scale;
        scale /= 10;
        s.remove_prefix(1);
        ++n;
      }
      if (n == 0) return std::nullopt;
    }
    if (!s.empty() && s[0] == ' ') s.remove_prefix(1);
    if (s == "Z" || s == "z") {
      s = {};
    } else if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      int sign = s[0] == '-' ? -1 : 1;
      s.remove_prefix(1);
      int oh, om;
      if (!TakeDigits(s, 2, &oh)) return std::nullopt;
      // The colon is optional: "+02:00" and "+0200" give the same offset.
      if (!s.empty() && s[0] == ':') s.remove_prefix(1);
      if (!TakeDigits(s, 2, &om)) return std::nullopt;
      offset = sign * (oh * 3600 + om * 60);
    }
    if (!s.empty()) return std::nullopt;
  }
  // The offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00 UTC.
  int64_t secs = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                 h * 3600 + mi * 60 + sec - offset;
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(secs) +
                                                         std::chrono::nanoseconds(nanos)));
}

}  // namespace

Time ToTime(const Value& v) {
  // An integer counts seconds since the Unix epoch.
  if (v.IsInt()) {
    return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(v.AsInt())));
  }
  if (v.IsString()) {
    if (auto t = ParseTimeText(TrimSpace(v.AsString()))) return *t;
  }
  return Time{};
}

std::vector<std::string> ToStringSlice(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kList: {
      std::vector<std::string> out;
      for (const auto& e : v.AsList()) out.push_back(ToString(e));
      return out;
    }
    case Value::Kind::kString:
      // One string can give several items through Fields, while the other scalars give a list of
      // one.
      return Fields(v.AsString());
    case Value::Kind::kBool:
    case Value::Kind::kInt:
    case Value::Kind::kFloat:
      return {ToString(v)};
    default:
      return {};
  }
}

std::vector<int64_t> ToIntSlice(const Value& v) {
  if (!v.IsList()) return {};
  std::vector<int64_t> out;
  for (const auto& e : v.AsList()) {
    auto i = ToInt64E(e);
    // All or nothing: one element that does not convert empties the result, so [1, "x"] gives no
    // items, not just the 1.
    if (!i) return {};
    out.push_back(*i);
  }
  return out;
}

Value::Map ToStringMap(const Value& v) {
  if (v.IsMap()) return v.AsMap();
  if (v.IsString()) {
    if (auto j = JsonObject(v.AsString())) return j->AsMap();
  }
  return {};
}

std::map<std::string, std::string> ToStringMapString(const Value& v) {
  std::map<std::string, std::string> out;
  if (v.IsMap()) {
    for (const auto& [k, e] : v.AsMap()) out[k] = ToString(e);
  } else if (v.IsString()) {
    if (auto j = JsonObject(v.AsString())) {
      for (const auto& [k, e] : j->AsMap()) {
        // JSON text is held to stricter rules than a real map: the text {"a": 1} gives an empty
        // result, while a map holding the integer 1 gives "1".
        if (!e.IsString()) return {};
        out[k] = e.AsString();
      }
    }
  }
  return out;
}

std::map<std::string, std::vector<std::string>> ToStringMapStringSlice(const Value& v) {
  std::map<std::string, std::vector<std::string>> out;
  Value m;
  if (v.IsMap()) {
    m = v;
  } else if (v.IsString()) {
    auto j = JsonObject(v.AsString());
    if (!j) return {};
    // Checks the whole JSON text before anything is built: each value has to be a list of strings,
    // or the result is empty.
    for (const auto& [k, e] : j->AsMap()) {
      if (!e.IsList()) return {};
      for (const auto& s : e.AsList()) {
        if (!s.IsString()) return {};
      }
    }
    m = std::move(*j);
  } else {
    return {};
  }
  for (const auto& [k, e] : m.AsMap()) {
    if (e.IsList()) {
      std::vector<std::string> items;
      for (const auto& s : e.AsList()) items.push_back(ToString(s));
      out[k] = std::move(items);
    } else {
      // Reached only for values that came as a real map, since JSON text with a non-list value was
      // turned away above. A scalar becomes a list of one.
      out[k] = {ToString(e)};
    }
  }
  return out;
}

uint64_t ParseSizeInBytes(std::string_view text) {
  std::string_view s = TrimSpace(text);
  uint64_t multiplier = 1;
  // A unit counts only with its final b: "10mb" gives 10485760, while "10m" is left whole, does
  // not parse and gives 0.
  if (s.size() > 2 && (s.back() == 'b' || s.back() == 'B')) {
    char unit = static_cast<char>(std::tolower(static_cast<unsigned char>(s[s.size() - 2])));
    switch (unit) {
      case 'k':
        multiplier = 1024;
        s.remove_suffix(2);
        break;
      case 'm':
        multiplier = 1024 * 1024;
        s.remove_suffix(2);
        break;
      case 'g':
        multiplier = 1024 * 1024 * 1024;
        s.remove_suffix(2);
        break;
      default:
        // No known prefix before the b, as in "100b", so only the b is dropped.
        s.remove_suffix(1);
        break;
    }
  }
  // Trims again for a space between number and unit, as in "10 MB".
  s = TrimSpace(s);
  int64_t size = ParseIntText(s).value_or(0);
  if (size < 0) size = 0;
  uint64_t a = static_cast<uint64_t>(size);
  if (a <= 1 || multiplier <= 1) return a * multiplier;
  uint64_t c = a * multiplier;
  // Dividing back shows whether the product wrapped: 17179869184 GB is 2^34 * 2^30, which wraps to
  // 0, and 0 / 2^30 is not 2^34. Such a size gives 0.
  if (c / multiplier != a) return 0;
  return c;
}

// Empty text gives a record without fields, which differs from the nullopt of malformed quoting.
std::optional<std::vector<std::string>> ReadCsvRecord(std::string_view text) {
  std::vector<std::string> fields;
  // Only the first line is one record; a record ends at a line break
  // outside quotes.
  if (text.empty()) return fields;
  size_t i = 0;
  while (true) {
    std::string field;
    if (i < text.size() && text[i] == '"') {
      ++i;
      while (true) {
        if (i >= text.size()) return std::nullopt;  // unterminated quote
        if (text[i] == '"') {
          // A doubled quote inside a quoted field stands for one quote. Commas and line breaks in
          // there are plain text.
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field.push_back('"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field.push_back(text[i++]);
      }
      if (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
        return std::nullopt;  // text after the closing quote
      }
    } else {
      while (i < text.size() && text[i] != ',' && text[i] != '\n') {
        if (text[i] == '"') return std::nullopt;  // a quote inside a bare field
        field.push_back(text[i++]);
      }
      // Only a carriage return right before the line break or the end is dropped, so CRLF input
      // works and one in mid-field stays.
      if (!field.empty() && field.back() == '\r' && (i >= text.size() || text[i] == '\n')) {
        field.pop_back();
      }
    }
    fields.push_back(std::move(field));
    if (i < text.size() && text[i] == ',') {
      ++i;
      // Going round again after a comma, even at the end of the text, makes "a," give two fields,
      // the second one empty.
      continue;
    }
    break;
  }
  return fields;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool ascii = true;
  // Pure ASCII, checked first, needs neither rune decoding nor a locale.
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    for (char c : s) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    return out;
  }
  // Created once and kept for the life of the process. Naming the locale keeps the result
  // independent of the one the process has set; if it cannot be created, runes beyond ASCII stay
  // as they are.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  size_t pos = 0;
  while (pos < s.size()) {
    size_t start = pos;
    size_t width = 0;
    char32_t r = DecodeRune(s, pos, &width);
    // A width of at most 1 marks a byte that is not valid UTF-8, which is copied unchanged. A real
    // U+FFFD in the text is three bytes wide and goes on below.
    if (r == kRuneError && width <= 1) {
      out.append(s.substr(start, pos - start));
      continue;
    }
    char32_t lower = r;
    if (r < 0x80) {
      if (r >= 'A' && r <= 'Z') lower = r + 32;
    } else if (utf8 != static_cast<locale_t>(0)) {
      lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), utf8));
    }
    AppendRune(out, lower);
  }
  return out;
}

}  // namespace nuvra::ormel
