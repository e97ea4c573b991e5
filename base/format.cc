/*
 * Formats values by the rules of Go's fmt, strconv and time packages, and reads durations.
 * SprintfV walks the format, sets the Printer's flags for each directive, picks an operand and
 * hands it to Printer::Arg, which branches on the operand's kind. The printing methods append to
 * the same string that SprintfV writes plain text to, for the most part through Pad, which applies
 * the width. Mistakes in a format leave markers such as "%!(NOVERB)" in the output instead of
 * failing.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/unicode.h"

namespace nuvra {

namespace {

// Prints the fraction of v / 10^prec without trailing zeros, and returns
// the integer part, as Go's time.Duration formatting does.
uint64_t FmtFrac(std::string& out, uint64_t v, int prec) {
  // Digits come off the low end, so each goes in front of the last; print stays false until the
  // first non-zero one, which drops trailing zeros. With v = 1500 and prec = 3 the loop sees 0, 0
  // and 5, puts ".5" before the unit already in out and returns 1.
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + frac);
  return v;
}

void FmtInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

namespace {
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

// Reads an optional sign and then groups of number and unit, adding each to an unsigned total.
// "1h30m" takes two rounds, "1.5h" one. Groups may come in any order and may repeat.
Result<Duration> ParseDuration(std::string_view s) {
  // The error names the problem but not the text: durations may sit next to
  // secrets in decoded records.
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Must come before the loop, which refuses a number without a unit. The sign is gone by now, so
  // "-0" passes here too.
  if (s == "0") return Duration{0};
  if (s.empty()) return std::unexpected(Error("time: invalid duration"));
  uint64_t total = 0;
  // The magnitude 2^63 exists only for a negative int64_t, so the loop lets a total of exactly
  // that through and the sign decides after it.
  const uint64_t kLimit = uint64_t{1} << 63;
  while (!s.empty()) {
    if (!(IsAsciiDigit(s[0]) || s[0] == '.'))
      return std::unexpected(Error("time: invalid duration"));
    uint64_t whole = 0;
    bool pre = false, post = false, overflow = false;
    size_t i = 0;
    for (; i < s.size() && IsAsciiDigit(s[i]); ++i) {
      // Tested before the multiplication, while whole is still right. The flag is never cleared
      // within a number, so a value that wrapped later on cannot hide it.
      if (whole > (kLimit - 1) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kLimit) overflow = true;
      pre = true;
    }
    if (overflow) return std::unexpected(Error("time: invalid duration"));
    uint64_t frac = 0;
    double scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && IsAsciiDigit(s[i]); ++i) {
        // Once frac is nearly full, further digits are read but dropped. Leaving scale alone with
        // them keeps frac / scale right, and they are worth far less than a nanosecond.
        if (frac <= (uint64_t{1} << 62) / 10) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
        post = true;
      }
    }
    if (!pre && !post) return std::unexpected(Error("time: invalid duration"));
    s.remove_prefix(i);
    // The unit runs up to the next digit or point, which is how "1h30m" yields "h" and leaves
    // "30m".
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsAsciiDigit(s[u])) ++u;
    if (u == 0) return std::unexpected(Error("time: missing unit in duration"));
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\xc2\xb5s" || unit_text == "\xce\xbcs") {
      unit = 1000;
    } else if (unit_text == "ms") {
      unit = 1000 * 1000;
    } else if (unit_text == "s") {
      unit = Duration::kSecond;
    } else if (unit_text == "m") {
      unit = Duration::kMinute;
    } else if (unit_text == "h") {
      unit = Duration::kHour;
    } else {
      return std::unexpected(Error("time: unknown unit in duration"));
    }
    // Divides the limit so that the product below cannot wrap. For hours the quotient is 2562047,
    // so "2562048h" is refused here.
    if (whole > kLimit / unit) return std::unexpected(Error("time: invalid duration"));
    uint64_t v = whole * unit;
    if (frac > 0) {
      // For "1.5h" frac is 5 and scale 10, so 5 * (3.6e12 / 10) adds 1.8e12 ns. The cast cuts off
      // parts of a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return std::unexpected(Error("time: invalid duration"));
    }
    total += v;
    if (total > kLimit) return std::unexpected(Error("time: invalid duration"));
  }
  // Subtracting as unsigned also gives the smallest int64_t when total is 2^63, which has no
  // positive counterpart to negate.
  if (neg) return Duration{static_cast<int64_t>(0 - total)};
  if (total > kLimit - 1) return std::unexpected(Error("time: invalid duration"));
  return Duration{static_cast<int64_t>(total)};
}

// Builds the text from right to left, with the unit first. 90500000000 ns grows from "s" through
// ".5s" and "30.5s" to "1m30.5s". Minutes and hours appear once there are any, and hours bring
// zero minutes with them: 3600 s is "1h0m0s".
std::string Duration::String() const {
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  // Negates after the cast, because the magnitude of the smallest int64_t does not fit an int64_t.
  uint64_t u = neg ? -static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < static_cast<uint64_t>(kSecond)) {
    int prec;
    if (u < static_cast<uint64_t>(kMicrosecond)) {
      prec = 0;
      out = "ns";
    } else if (u < static_cast<uint64_t>(kMillisecond)) {
      prec = 3;
      out = "µs";
    } else {
      prec = 6;
      out = "ms";
    }
    u = FmtFrac(out, u, prec);
    FmtInt(out, u);
  } else {
    out = "s";
    u = FmtFrac(out, u, 9);
    FmtInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      FmtInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        FmtInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

namespace {

// Shortest digits and decimal exponent of a finite, non-zero |f|.
void ShortestDigits(double f, bool float32, std::string& digits, int& exp10) {
  char buf[64];
  std::to_chars_result res;
  // A float32 must be shortened as a float: 0.1f gives the single digit 1, while its value as a
  // double would need 0.10000000149011612.
  if (float32) {
    res =
        std::to_chars(buf, buf + sizeof buf, static_cast<float>(f), std::chars_format::scientific);
  } else {
    res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  }
  std::string_view text(buf, res.ptr - buf);
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  const size_t e = text.find('e');
  digits.clear();
  // Leaves bare digits with a point understood after the first: 1234.5 arrives as "1.2345e+03" and
  // gives "12345" and the exponent 3.
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // The copy into a string supplies the final NUL that atoi needs and to_chars does not write.
  exp10 = std::atoi(std::string(text.substr(e + 1)).c_str());
}

std::string ExpSuffix(int exp) {
  std::string out = exp < 0 ? "e-" : "e+";
  const int a = exp < 0 ? -exp : exp;
  if (a < 10) out += '0';
  out += std::to_string(a);
  return out;
}

std::string FormatFloatG(double f, bool float32) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  std::string sign = std::signbit(f) ? "-" : "";
  if (f == 0) return sign + "0";
  std::string digits;
  int exp;
  ShortestDigits(f, float32, digits, exp);
  const int nd = static_cast<int>(digits.size());
  // dp counts the digits before the decimal point. 1234.5 has dp 4 and is split there; 0.0012 has
  // dp -2, so two zeros follow "0."; 1200 has the digits "12" and dp 4, so two zeros are added.
  const int dp = exp + 1;
  // Go decides by a precision of 6 when printing the shortest form.
  if (exp < -4 || exp >= 6) {
    std::string out = sign + digits.substr(0, 1);
    if (nd > 1) out += "." + digits.substr(1);
    return out + ExpSuffix(exp);
  }
  std::string out = sign;
  if (dp <= 0) {
    out += "0." + std::string(-dp, '0') + digits;
  } else if (dp >= nd) {
    out += digits + std::string(dp - nd, '0');
  } else {
    out += digits.substr(0, dp) + "." + digits.substr(dp);
  }
  return out;
}

// ---- quoting, as strconv does it ----

void AppendHexEscape(std::string& out, char32_t r, char kind, int digits) {
  static const char kHex[] = "0123456789abcdef";
  out += '\\';
  out += kind;
  for (int s = (digits - 1) * 4; s >= 0; s -= 4) out += kHex[(r >> s) & 0xF];
}

void AppendEscapedRune(std::string& out, char32_t r, std::string_view raw, char quote, bool ascii) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out.append(raw);
    return;
  }
  if (ascii ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    out.append(raw);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    AppendHexEscape(out, r, 'x', 2);
  } else if (r < 0x10000) {
    AppendHexEscape(out, r, 'u', 4);
  } else {
    AppendHexEscape(out, r, 'U', 8);
  }
}

std::string QuoteWith(std::string_view s, char quote, bool ascii) {
  std::string out(1, quote);
  out.reserve(s.size() + 2);
  for (size_t pos = 0; pos < s.size();) {
    size_t width = 0;
    const size_t start = pos;
    const char32_t r = DecodeRune(s, pos, &width);
    // Width 1 tells a byte that is not valid UTF-8 from a real U+FFFD, which takes three bytes.
    // The bad byte keeps its value in the output, as in "\xff".
    if (r == kRuneError && width == 1) {
      AppendHexEscape(out, static_cast<unsigned char>(s[start]), 'x', 2);
      continue;
    }
    AppendEscapedRune(out, r, s.substr(start, pos - start), quote, ascii);
  }
  out += quote;
  return out;
}

// Takes uint64_t so that a negative integer arrives as a huge number and is refused along with
// surrogates.
bool ValidRune(uint64_t r) { return r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF); }

std::string QuoteRune(uint64_t c, bool ascii) {
  const char32_t r = ValidRune(c) ? static_cast<char32_t>(c) : kRuneError;
  std::string raw;
  AppendRune(raw, r);
  std::string out = "'";
  AppendEscapedRune(out, r, raw, '\'', ascii);
  out += '\'';
  return out;
}

// Backquoted text has no escapes, so s qualifies only if it needs none: no backquote, no control
// character but tab, no invalid byte and no U+FEFF.
bool CanBackquote(std::string_view s) {
  for (size_t pos = 0; pos < s.size();) {
    size_t width = 0;
    const char32_t r = DecodeRune(s, pos, &width);
    if (width > 1) {
      if (r == 0xFEFF) return false;
      continue;
    }
    if (r == kRuneError) return false;
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

}  // namespace

std::string Quote(std::string_view s) { return QuoteWith(s, '"', false); }

namespace {

// ---- floating point, as strconv.AppendFloat writes it ----

struct FloatBits {
  bool neg;
  uint64_t mant;  // with the implicit leading bit
  int exp;        // of the leading bit's position, unbiased
  int mantbits;
};

// Takes the IEEE 754 pattern apart. For the double 1.0 the stored exponent is 1023 and the
// fraction empty, which gives mant = 2^52 and exp = 0.
FloatBits Decompose(double v, bool float32) {
  FloatBits b{};
  uint64_t bits = 0;
  int expbits = 11, bias = -1023;
  b.mantbits = 52;
  if (float32) {
    const float f = static_cast<float>(v);
    uint32_t b32 = 0;
    std::memcpy(&b32, &f, sizeof b32);
    bits = b32;
    expbits = 8;
    bias = -127;
    b.mantbits = 23;
    b.neg = (b32 >> 31) != 0;
  } else {
    std::memcpy(&bits, &v, sizeof bits);
    b.neg = (bits >> 63) != 0;
  }
  int exp = static_cast<int>((bits >> b.mantbits) & ((uint64_t{1} << expbits) - 1));
  b.mant = bits & ((uint64_t{1} << b.mantbits) - 1);
  // A stored exponent of 0 marks zero and the subnormals. They have no implicit leading bit and
  // share the scale of stored exponent 1.
  if (exp == 0) {
    ++exp;
  } else {
    b.mant |= uint64_t{1} << b.mantbits;
  }
  b.exp = exp + bias;
  return b;
}

// %b: decimal mantissa and binary exponent, "4503599627370496p-52".
std::string BinaryFloat(const FloatBits& b) {
  std::string out = b.neg ? "-" : "";
  out += std::to_string(b.mant);
  out += 'p';
  // mant is printed as a whole number, so the exponent falls by the width of the fraction.
  const int e = b.exp - b.mantbits;
  if (e >= 0) out += '+';
  out += std::to_string(e);
  return out;
}

// %x: "-0x1.yyyyp±dd", the leading digit 1 unless the value is zero.
std::string HexFloat(FloatBits b, int prec, char fmt) {
  uint64_t mant = b.mant;
  int exp = b.mant == 0 ? 0 : b.exp;
  // Brings the leading bit to position 60 for both widths, with fifteen hex digits below it.
  // Subnormals are still too low, so the loop shifts them up and lowers exp to match; zero is
  // excluded because it would loop forever.
  mant <<= 60 - b.mantbits;
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  if (prec >= 0 && prec < 15) {
    // Rounds to prec hex digits, ties to even. extra holds the bits cut off, and or-ing in the
    // lowest kept bit lets an exact half pass 2^59 only when the kept part is odd. For 1.5 and
    // prec 0 the kept part is 1 and extra is 2^59, so mant becomes 2, bit 61 is set and the result
    // is 0x1p+01.
    const unsigned shift = static_cast<unsigned>(prec * 4);
    const uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    if ((extra | (mant & 1)) > (uint64_t{1} << 59)) ++mant;
    mant <<= 60 - shift;
    if ((mant & (uint64_t{1} << 61)) != 0) {
      mant >>= 1;
      ++exp;
    }
  }
  const char* hex = fmt == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out = b.neg ? "-" : "";
  out += '0';
  out += fmt;
  out += static_cast<char>('0' + ((mant >> 60) & 1));
  // Shifts the leading digit out at the top, so that each further digit can be read from bits 60
  // to 63.
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    out += '.';
    while (mant != 0) {
      out += hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  } else if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; ++i) {
      out += hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  }
  out += fmt == 'X' ? 'P' : 'p';
  out += exp < 0 ? '-' : '+';
  const int a = exp < 0 ? -exp : exp;
  if (a < 10) out += '0';
  out += std::to_string(a);
  return out;
}

// The number in the strconv format fmt (b e E f g G x X); prec < 0 asks for
// the fewest digits that read back to the same number.
std::string AppendFloat(double v, char fmt, int prec, bool float32) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (fmt == 'b') return BinaryFloat(Decompose(v, float32));
  if (fmt == 'x' || fmt == 'X') return HexFloat(Decompose(v, float32), prec, fmt);
  if (prec < 0) {
    if (fmt == 'g' || fmt == 'G') {
      std::string s = FormatFloatG(v, float32);
      if (fmt == 'G') {
        for (char& c : s) {
          if (c == 'e') c = 'E';
        }
      }
      return s;
    }
    std::string digits = "0";
    int exp = 0;
    // ShortestDigits wants a non-zero number, so zero keeps the preset digit and exponent.
    if (v != 0) ShortestDigits(v, float32, digits, exp);
    const int nd = static_cast<int>(digits.size());
    std::string out = std::signbit(v) ? "-" : "";
    if (fmt == 'e' || fmt == 'E') {
      out += digits[0];
      if (nd > 1) out += "." + digits.substr(1);
      std::string e = ExpSuffix(exp);
      if (fmt == 'E') e[0] = 'E';
      return out + e;
    }
    // 'f': every digit, none invented.
    const int dp = v == 0 ? 1 : exp + 1;
    if (dp <= 0) return out + "0." + std::string(-dp, '0') + digits;
    if (dp >= nd) return out + digits + std::string(dp - nd, '0');
    return out + digits.substr(0, dp) + "." + digits.substr(dp);
  }
  const char spec[] = {'%', '.', '*', fmt, '\0'};
  // Only e, E, f, g and G get this far, all known to printf. The first call measures; the second
  // writes, with one more byte for the NUL that is then cut off.
  const int n = std::snprintf(nullptr, 0, spec, prec, v);
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), spec, prec, v);
  out.resize(static_cast<size_t>(n));
  return out;
}

// ---- the printer: Go's fmt rules for flags, width and precision ----

struct Flags {
  // wid and prec count only together with their present flags: "%d" and "%.0d" both have prec 0
  // but treat the value 0 differently.
  bool wid_present = false;
  bool prec_present = false;
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool plusV = false;   // %+v: detail for errors, never a sign for numbers
  bool sharpV = false;  // %#v: Go syntax
  int wid = 0;
  int prec = 0;
};

// A width or precision beyond this is refused, as Go refuses it.
constexpr int64_t kMaxWidth = 1000000;
bool TooLarge(int64_t x) { return x > kMaxWidth || x < -kMaxWidth; }

// Prints operands under the flags of the current directive. Arg takes one operand and passes it on
// by kind; a verb that does not suit the kind ends in BadVerb. The caller sets f before an
// operand, as the methods change flags only for a scope, through Keep. out_ is a reference, so the
// string must outlive the printer.
class Printer {
 public:
  explicit Printer(std::string& out) : out_(out) {}

  Flags f;

  void Arg(const FmtArg& a, char32_t verb);
  void ValueArg(const Value& v, char32_t verb, int depth);

 private:
  // Restores a flag on leaving the scope.
  struct Keep {
    bool& flag;
    bool old;
    Keep(bool& fl, bool now) : flag(fl), old(fl) { fl = now; }
    ~Keep() { flag = old; }
  };

  void WritePadding(int n) {
    if (n > 0) out_.append(static_cast<size_t>(n), f.zero ? '0' : ' ');
  }
  void Pad(std::string_view s);
  void Boolean(bool b, char32_t verb);
  void Integer(uint64_t u, int base, bool isSigned, char32_t verb, bool upper);
  void Unicode(uint64_t u);
  void Char(uint64_t c);
  void Int64(int64_t v, char32_t verb, std::string_view type);
  void Uint64(uint64_t v, char32_t verb, std::string_view type);
  void FloatNum(double v, bool float32, char fmt, int prec);
  void Float(double v, bool float32, char32_t verb, std::string_view type);
  void S(std::string_view s);
  void Sbx(std::string_view s, bool upper);
  void Q(std::string_view s);
  void String(std::string_view s, char32_t verb, std::string_view type);
  void Error(const nuvra::Error& e, char32_t verb);
  void Strings(const std::vector<std::string>& l, char32_t verb);
  template <class PrintV>
  void BadVerb(char32_t verb, std::string_view type, PrintV printV);

  std::string& out_;
  bool erroring_ = false;  // inside a %!verb(type=value) report
};

// Width counts characters, not bytes: "é" at width 3 gets two spaces. For longer text the
// difference is negative, WritePadding does nothing, and the text stays whole.
void Printer::Pad(std::string_view s) {
  if (!f.wid_present || f.wid == 0) {
    out_.append(s);
    return;
  }
  const int width = f.wid - static_cast<int>(RuneCount(s));
  if (!f.minus) {
    WritePadding(width);
    out_.append(s);
  } else {
    out_.append(s);
    WritePadding(width);
  }
}

// Reports a verb that does not suit the operand, as in "%!d(string=hi)". The callbacks print under
// 'v', which their methods accept, so a report does not lead to another. An empty type means nil
// and gives "%!d(<nil>)" without calling printV.
template <class PrintV>
void Printer::BadVerb(char32_t verb, std::string_view type, PrintV printV) {
  const bool was = erroring_;
  erroring_ = true;
  out_ += "%!";
  AppendRune(out_, verb);
  out_ += '(';
  if (type.empty()) {
    out_ += "<nil>";
  } else {
    out_.append(type);
    out_ += '=';
    printV();
  }
  out_ += ')';
  erroring_ = was;
}

void Printer::Boolean(bool b, char32_t verb) {
  if (verb == 't' || verb == 'v') {
    Pad(b ? "true" : "false");
  } else {
    BadVerb(verb, "bool", [&] { Boolean(b, 'v'); });
  }
}

// Signed values arrive as their bits in u, and 0 - u turns a negative one into its magnitude, the
// smallest int64_t included. That is why -255 under %x prints "-ff".
void Printer::Integer(uint64_t u, int base, bool isSigned, char32_t verb, bool upper) {
  const bool negative = isSigned && static_cast<int64_t>(u) < 0;
  if (negative) u = 0 - u;
  // Two ways to ask for leading zeros, %.3d and %03d; the precision wins.
  int prec = 0;
  if (f.prec_present) {
    prec = f.prec;
    // With an explicit precision of zero, the value 0 has no digits at all; only the width is
    // filled, with spaces.
    if (prec == 0 && u == 0) {
      Keep nozero(f.zero, false);
      WritePadding(f.wid);
      return;
    }
  } else if (f.zero && f.wid_present) {
    // Turns the width into a number of digits, less one place for a sign, so that zeros land after
    // the sign: -5 under "%03d" gets two digits and prints "-05".
    prec = f.wid;
    if (negative || f.plus || f.space) --prec;
  }
  char buf[72];
  const auto res = std::to_chars(buf, buf + sizeof buf, u, base);
  std::string digits(buf, res.ptr);
  if (upper) {
    for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (static_cast<int>(digits.size()) < prec) digits.insert(0, prec - digits.size(), '0');
  std::string prefix;
  if (f.sharp) {
    if (base == 2) prefix = "0b";
    // Digits that already begin with 0, from padding or from the value 0, need no further one.
    if (base == 8 && digits[0] != '0') prefix = "0";
    if (base == 16) prefix = upper ? "0X" : "0x";
  }
  if (verb == 'O') prefix = "0o" + prefix;
  const char* sign = negative ? "-" : f.plus ? "+" : f.space ? " " : "";
  // The zeros asked for are in digits by now, so Pad must fill the rest with spaces: 7 under
  // "%08.3d" is five spaces and "007".
  Keep nozero(f.zero, false);
  Pad(sign + prefix + digits);
}

void Printer::Unicode(uint64_t u) {
  // Four digits are the least, and only a larger precision adds more: 0x41 gives "U+0041", or
  // "U+0041 'A'" with '#'.
  int prec = 4;
  if (f.prec_present && f.prec > 4) prec = f.prec;
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, u, 16);
  std::string digits(buf, res.ptr);
  for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (static_cast<int>(digits.size()) < prec) digits.insert(0, prec - digits.size(), '0');
  std::string text = "U+" + digits;
  if (f.sharp && u <= 0x10FFFF && IsPrint(static_cast<char32_t>(u))) {
    text += " '";
    AppendRune(text, static_cast<char32_t>(u));
    text += '\'';
  }
  Keep nozero(f.zero, false);
  Pad(text);
}

void Printer::Char(uint64_t c) {
  std::string s;
  AppendRune(s, ValidRune(c) ? static_cast<char32_t>(c) : kRuneError);
  Pad(s);
}

// type serves only the bad-verb report. Durations come through here as well and are then reported
// as "time.Duration".
void Printer::Int64(int64_t v, char32_t verb, std::string_view type) {
  const auto u = static_cast<uint64_t>(v);
  switch (verb) {
    case 'v':
    case 'd':
      Integer(u, 10, true, verb, false);
      return;
    case 'b':
      Integer(u, 2, true, verb, false);
      return;
    case 'o':
    case 'O':
      Integer(u, 8, true, verb, false);
      return;
    case 'x':
      Integer(u, 16, true, verb, false);
      return;
    case 'X':
      Integer(u, 16, true, verb, true);
      return;
    case 'c':
      Char(u);
      return;
    case 'q':
      // For %q the '+' flag asks for ASCII output, not for a sign.
      Pad(QuoteRune(u, f.plus));
      return;
    case 'U':
      Unicode(u);
      return;
    default:
      BadVerb(verb, type, [&] { Int64(v, 'v', type); });
  }
}

void Printer::Uint64(uint64_t v, char32_t verb, std::string_view type) {
  switch (verb) {
    case 'v':
      if (f.sharpV) {
        // SprintfV has moved the '#' of "%#v" to sharpV, so it is set again here to get the
        // prefix: 255 prints as "0xff".
        Keep sharp(f.sharp, true);
        Integer(v, 16, false, verb, false);
      } else {
        Integer(v, 10, false, verb, false);
      }
      return;
    case 'd':
      Integer(v, 10, false, verb, false);
      return;
    case 'b':
      Integer(v, 2, false, verb, false);
      return;
    case 'o':
    case 'O':
      Integer(v, 8, false, verb, false);
      return;
    case 'x':
      Integer(v, 16, false, verb, false);
      return;
    case 'X':
      Integer(v, 16, false, verb, true);
      return;
    case 'c':
      Char(v);
      return;
    case 'q':
      Pad(QuoteRune(v, f.plus));
      return;
    case 'U':
      Unicode(v);
      return;
    default:
      BadVerb(verb, type, [&] { Uint64(v, 'v', type); });
  }
}

// prec is the verb's default, -1 for the shortest form or 6, and a precision in the format
// replaces it. The sign stays in num[0] even if it will not be shown, so the steps below know
// where the digits start.
void Printer::FloatNum(double v, bool float32, char fmt, int prec) {
  if (f.prec_present) prec = f.prec;
  std::string num = AppendFloat(v, fmt, prec, float32);
  // num[0] always holds a sign from here on.
  if (num[0] != '-' && num[0] != '+') num.insert(0, 1, '+');
  if (f.space && num[0] == '+' && !f.plus) num[0] = ' ';
  // Infinities and NaN are no numbers to pad with zeros.
  if (num[1] == 'I' || num[1] == 'N') {
    Keep nozero(f.zero, false);
    // NaN shows a sign only if a flag asks for one, while positive infinity keeps its "+" without
    // any.
    if (num[1] == 'N' && !f.space && !f.plus) num.erase(0, 1);
    Pad(num);
    return;
  }
  // '#' keeps a decimal point and the trailing zeros %g drops.
  if (f.sharp && fmt != 'b') {
    int digits = 0;
    // digits counts the significant digits still owed. For 3 under "%#g" it starts at 6, the 3
    // takes one, and a point with five zeros makes "3.00000".
    if (fmt == 'g' || fmt == 'G' || fmt == 'x') digits = prec < 0 ? 6 : prec;
    std::string tail;
    bool has_point = false;
    bool saw_nonzero = false;
    for (size_t i = 1; i < num.size(); ++i) {
      const char c = num[i];
      if (c == '.') {
        has_point = true;
        continue;
      }
      // Sets the exponent aside so that the point and the zeros go before it. In hexadecimal 'e'
      // is a digit, so only 'p' starts the exponent there.
      if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && fmt != 'x' && fmt != 'X')) {
        tail = num.substr(i);
        num.resize(i);
        break;
      }
      if (c != '0') saw_nonzero = true;
      if (saw_nonzero) --digits;
    }
    if (!has_point) {
      // A lone leading 0 counts once.
      if (num.size() == 2 && num[1] == '0') --digits;
      num += '.';
    }
    if (digits > 0) num.append(static_cast<size_t>(digits), '0');
    num += tail;
  }
  if (f.plus || num[0] != '+') {
    // Zero padding goes between the sign and the digits.
    if (f.zero && f.wid_present && f.wid > static_cast<int>(num.size())) {
      // "+3.14" at width 8 gets three zeros after its sign and becomes "+0003.14".
      out_ += num[0];
      WritePadding(f.wid - static_cast<int>(num.size()));
      out_.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  // Leaves out a '+' that no flag asked for, so zeros from Pad may stand directly before the
  // digits: "%08.2f" gives "00003.14".
  Pad(std::string_view(num).substr(1));
}

void Printer::Float(double v, bool float32, char32_t verb, std::string_view type) {
  switch (verb) {
    case 'v':
      FloatNum(v, float32, 'g', -1);
      return;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X':
      FloatNum(v, float32, static_cast<char>(verb), -1);
      return;
    case 'f':
    case 'e':
    case 'E':
      FloatNum(v, float32, static_cast<char>(verb), 6);
      return;
    case 'F':
      FloatNum(v, float32, 'f', 6);
      return;
    default:
      BadVerb(verb, type, [&] { Float(v, float32, 'v', type); });
  }
}

// Precision counts characters for text: "%.2s" of "héllo" keeps "hé". DecodeRune moves pos by
// whole characters, so none is cut in half.
std::string_view Truncate(std::string_view s, const Flags& f) {
  if (!f.prec_present) return s;
  size_t pos = 0;
  for (int n = 0; n < f.prec && pos < s.size(); ++n) DecodeRune(s, pos);
  return s.substr(0, pos);
}

void Printer::S(std::string_view s) { Pad(Truncate(s, f)); }

// Writes the bytes in hex, with precision counting bytes. It bypasses Pad, so it has to know the
// full width first: "hi" under "% #x" is "0x68 0x69", that is 2 * 2 digits, doubled by the
// prefixes, plus one space, 9 in all.
void Printer::Sbx(std::string_view s, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  size_t length = s.size();
  if (f.prec_present && static_cast<size_t>(f.prec) < length) length = static_cast<size_t>(f.prec);
  int width = static_cast<int>(2 * length);
  if (width == 0) {
    if (f.wid_present) WritePadding(f.wid);
    return;
  }
  if (f.space) {
    if (f.sharp) width *= 2;
    width += static_cast<int>(length) - 1;
  } else if (f.sharp) {
    width += 2;
  }
  if (f.wid_present && f.wid > width && !f.minus) WritePadding(f.wid - width);
  if (f.sharp) {
    out_ += '0';
    out_ += upper ? 'X' : 'x';
  }
  for (size_t i = 0; i < length; ++i) {
    if (f.space && i > 0) {
      out_ += ' ';
      if (f.sharp) {
        out_ += '0';
        out_ += upper ? 'X' : 'x';
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    out_ += digits[c >> 4];
    out_ += digits[c & 0xF];
  }
  if (f.wid_present && f.wid > width && f.minus) WritePadding(f.wid - width);
}

void Printer::Q(std::string_view s) {
  // Cuts before quoting, so the precision applies to the text and the closing quote stays.
  s = Truncate(s, f);
  if (f.sharp && CanBackquote(s)) {
    Pad("`" + std::string(s) + "`");
    return;
  }
  Pad(QuoteWith(s, '"', f.plus));
}

void Printer::String(std::string_view s, char32_t verb, std::string_view type) {
  // The '0' flag pads numbers only.
  Keep nozero(f.zero, false);
  switch (verb) {
    case 'v':
      if (f.sharpV) {
        Q(s);
      } else {
        S(s);
      }
      return;
    case 's':
      S(s);
      return;
    case 'x':
      Sbx(s, false);
      return;
    case 'X':
      Sbx(s, true);
      return;
    case 'q':
      Q(s);
      return;
    default:
      BadVerb(verb, type, [&] { String(s, 'v', type); });
  }
}

// Text verbs print the message and "%+v" the chain of causes. Under a verb such as %d the message
// becomes a bad string between braces: "&{%!d(string=boom)}".
void Printer::Error(const nuvra::Error& e, char32_t verb) {
  if (!erroring_ && !f.sharpV) {
    if (verb == 'v' && f.plusV) {
      Pad(e.Verbose());
      return;
    }
    if (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q') {
      String(e.text(), verb, "string");
      return;
    }
  }
  // Without its Error method an error is a pointer to a struct of one text.
  out_ += f.sharpV ? "&errors.errorString{s:" : "&{";
  String(e.text(), verb, "string");
  out_ += '}';
}

// Verb, width and flags apply to each element, not to the list: a and b under %q print as ["a"
// "b"].
void Printer::Strings(const std::vector<std::string>& l, char32_t verb) {
  out_ += f.sharpV ? "[]string{" : "[";
  for (size_t i = 0; i < l.size(); ++i) {
    if (i > 0) out_ += f.sharpV ? ", " : " ";
    String(l[i], verb, "string");
  }
  out_ += f.sharpV ? '}' : ']';
}

// Walks lists and maps recursively, with depth 0 for the operand itself. Flags and verb reach each
// leaf, so 1 and 2 under "%3d" print as "[  1   2]".
void Printer::ValueArg(const Value& v, char32_t verb, int depth) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      // A null inside a list or map is spelled out whatever the verb, so "[1 <nil>]" can appear
      // under %d without an error report.
      if (depth > 0) {
        out_ += f.sharpV ? "interface {}(nil)" : "<nil>";
      } else if (verb == 'v') {
        Pad("<nil>");
      } else {
        BadVerb(verb, "", [] {});
      }
      return;
    case Value::Kind::kBool:
      Boolean(v.AsBool(), verb);
      return;
    case Value::Kind::kInt:
      Int64(v.AsInt(), verb, "int");
      return;
    case Value::Kind::kFloat:
      Float(v.AsFloat(), false, verb, "float64");
      return;
    case Value::Kind::kString:
      String(v.AsString(), verb, "string");
      return;
    case Value::Kind::kList: {
      out_ += f.sharpV ? "[]interface {}{" : "[";
      bool first = true;
      for (const Value& e : v.AsList()) {
        if (!first) out_ += f.sharpV ? ", " : " ";
        first = false;
        ValueArg(e, verb, depth + 1);
      }
      out_ += f.sharpV ? '}' : ']';
      return;
    }
    case Value::Kind::kMap: {
      out_ += f.sharpV ? "map[string]interface {}{" : "map[";
      bool first = true;
      for (const auto& [k, e] : v.AsMap()) {
        if (!first) out_ += f.sharpV ? ", " : " ";
        first = false;
        // Keys get the same verb as the values, so under %d a key k prints as "%!d(string=k)".
        String(k, verb, "string");
        out_ += ':';
        ValueArg(e, verb, depth + 1);
      }
      out_ += f.sharpV ? '}' : ']';
      return;
    }
  }
}

// Names the type for %T and for error reports; an empty name means nil. For a Value the returned
// view points into scratch, which must therefore live as long as the view is used.
std::string_view TypeOf(const FmtArg& a, std::string& scratch) {
  switch (a.kind()) {
    case FmtArg::Kind::kNil:
      return "";
    case FmtArg::Kind::kBool:
      return "bool";
    case FmtArg::Kind::kInt:
      return "int";
    case FmtArg::Kind::kUint:
      return "uint";
    case FmtArg::Kind::kFloat:
      return a.float32() ? "float32" : "float64";
    case FmtArg::Kind::kString:
      return "string";
    case FmtArg::Kind::kValue:
      if (a.v().IsNull()) return "";
      scratch = a.v().TypeName();
      return scratch;
    case FmtArg::Kind::kError:
      return "*errors.errorString";
    case FmtArg::Kind::kDuration:
      return "time.Duration";
    case FmtArg::Kind::kStrings:
      return "[]string";
  }
  return "";
}

void Printer::Arg(const FmtArg& a, char32_t verb) {
  std::string scratch;
  const std::string_view type = TypeOf(a, scratch);
  if (type.empty()) {
    if (verb == 'T' || verb == 'v') {
      Pad("<nil>");
    } else {
      BadVerb(verb, "", [] {});
    }
    return;
  }
  if (verb == 'T') {
    String(type, 's', "string");
    return;
  }
  switch (a.kind()) {
    case FmtArg::Kind::kNil:
      return;
    case FmtArg::Kind::kBool:
      Boolean(a.b(), verb);
      return;
    case FmtArg::Kind::kInt:
      Int64(a.i(), verb, type);
      return;
    case FmtArg::Kind::kUint:
      Uint64(a.u(), verb, type);
      return;
    case FmtArg::Kind::kFloat:
      Float(a.f(), a.float32(), verb, type);
      return;
    case FmtArg::Kind::kString:
      String(a.s(), verb, type);
      return;
    case FmtArg::Kind::kValue:
      ValueArg(a.v(), verb, 0);
      return;
    case FmtArg::Kind::kError:
      Error(a.e(), verb);
      return;
    case FmtArg::Kind::kDuration:
      // Text verbs print a duration as "1.5s". Other verbs, and "%#v", work on the count of
      // nanoseconds, so %d gives 1500000000.
      if (!erroring_ && !f.sharpV &&
          (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q')) {
        String(Duration{a.i()}.String(), verb, "string");
      } else {
        Int64(a.i(), verb, type);
      }
      return;
    case FmtArg::Kind::kStrings:
      Strings(a.l(), verb);
      return;
  }
}

// An int operand for a '*' width or precision: any integer within the
// bounds a literal width may have.
bool IntFromArg(std::span<const FmtArg> args, size_t& argi, int& num) {
  num = 0;
  if (argi >= args.size()) return false;
  // The operand is used up even if it turns out to be no usable number, so the ones after it keep
  // their places.
  const FmtArg& a = args[argi++];
  int64_t n = 0;
  bool ok = false;
  if (a.kind() == FmtArg::Kind::kInt) {
    n = a.i();
    ok = true;
  } else if (a.kind() == FmtArg::Kind::kUint) {
    // Without this test the largest uint64_t would become -1 in the cast and pass as a width.
    ok = a.u() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    n = ok ? static_cast<int64_t>(a.u()) : 0;
  } else if (a.kind() == FmtArg::Kind::kValue && a.v().IsInt()) {
    n = a.v().AsInt();
    ok = true;
  }
  if (!ok || TooLarge(n)) return false;
  num = static_cast<int>(n);
  return true;
}

// A decimal number at format[i]; a number too long to be a width consumes
// the rest of the format, as Go does.
bool ParseNum(std::string_view format, size_t& i, int& num) {
  num = 0;
  bool isnum = false;
  for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
    // Tested before the multiplication, which keeps num at or below 10000009, well inside an int.
    if (TooLarge(num)) {
      num = 0;
      // For a width or precision this leaves no verb to find, so SprintfV ends with "%!(NOVERB)".
      i = format.size();
      return false;
    }
    num = num * 10 + (format[i] - '0');
    isnum = true;
  }
  return isnum;
}

}  // namespace

// Only 32 selects the shortest digits of a float; other values of bits mean double.
std::string FormatFloat(double f, int bits) { return FormatFloatG(f, bits == 32); }

std::string ToText(const FmtArg& a) {
  std::string out;
  Printer(out).Arg(a, 'v');
  return out;
}

// Reads flags, width, precision and verb in this order and then prints one operand. argi is the
// next operand: it moves on with each '*' and each printed verb, and "[n]" sets it. "%[2]d %d"
// with two operands prints the second, then finds none left and writes "%!d(MISSING)".
std::string SprintfV(std::string_view format, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  Printer p(out);
  const size_t end = format.size();
  size_t argi = 0;
  bool reordered = false;
  bool good_argi = true;

  // "[n]" at format[i]: the operand to use next, one-based in the text.
  auto arg_number = [&](size_t& i) {
    if (i >= end || format[i] != '[') return false;
    // Set even when the index is bad: once a format picks its operands, unused ones are no longer
    // reported as extra.
    reordered = true;
    size_t close = i + 1;
    while (close < end && format[close] != ']') ++close;
    // Too short for "[n]", or never closed. Only the bracket is skipped, and a verb found after it
    // is reported as BADINDEX.
    if (end - i < 3 || close >= end) {
      ++i;
      good_argi = false;
      return false;
    }
    size_t j = i + 1;
    int n = 0;
    // The format is cut at the bracket so that ParseNum cannot run beyond it, and j == close
    // demands that digits fill the brackets.
    const bool ok = ParseNum(format.substr(0, close), j, n) && j == close;
    i = close + 1;
    if (ok && n >= 1 && static_cast<size_t>(n) <= args.size()) {
      argi = static_cast<size_t>(n - 1);
      return true;
    }
    good_argi = false;
    return ok;
  };

  for (size_t i = 0; i < end;) {
    good_argi = true;
    const size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;

    p.f = Flags{};
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        p.f.sharp = true;
      } else if (c == '0') {
        // '-' beats '0' in either order, because zeros to the right would change the number.
        p.f.zero = !p.f.minus;
      } else if (c == '+') {
        p.f.plus = true;
      } else if (c == '-') {
        p.f.minus = true;
        p.f.zero = false;
      } else if (c == ' ') {
        p.f.space = true;
      } else {
        break;
      }
    }

    // after_index is true while an "[n]" still waits for its use. A '*' uses it; a literal width
    // or a point after it is an error, so "%[1]5d" is reported as BADINDEX.
    bool after_index = arg_number(i);
    if (i < end && format[i] == '*') {
      ++i;
      p.f.wid_present = IntFromArg(args, argi, p.f.wid);
      if (!p.f.wid_present) out += "%!(BADWIDTH)";
      // A negative operand means left alignment: -5 and 42 under "%*d" give "42" and three spaces.
      if (p.f.wid < 0) {
        p.f.wid = -p.f.wid;
        p.f.minus = true;
        p.f.zero = false;
      }
      after_index = false;
    } else {
      p.f.wid_present = ParseNum(format, i, p.f.wid);
      if (after_index && p.f.wid_present) good_argi = false;
    }

    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_argi = false;
      after_index = arg_number(i);
      if (i < end && format[i] == '*') {
        ++i;
        p.f.prec_present = IntFromArg(args, argi, p.f.prec);
        // A negative precision is turned down: the marker is written, and the operand prints as if
        // no precision were given.
        if (p.f.prec < 0) {
          p.f.prec = 0;
          p.f.prec_present = false;
        }
        if (!p.f.prec_present) out += "%!(BADPREC)";
        after_index = false;
      } else {
        p.f.prec_present = ParseNum(format, i, p.f.prec);
        // A point without digits means precision zero, so "%.f" prints no decimals.
        if (!p.f.prec_present) {
          p.f.prec = 0;
          p.f.prec_present = true;
        }
      }
    }

    // An index may also stand directly before the verb, as in "%6.2[1]f".
    if (!after_index) after_index = arg_number(i);

    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    // Moves i past the verb, which may be more than one byte long. "%%" uses no operand, whatever
    // flags stood before it.
    const char32_t verb = DecodeRune(format, i);
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (!good_argi) {
      out += "%!";
      AppendRune(out, verb);
      out += "(BADINDEX)";
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      AppendRune(out, verb);
      out += "(MISSING)";
      continue;
    }
    // For 'v', '#' and '+' choose a style of output, not a number format. Left in place, they
    // would make "%+v" print 5 as "+5".
    if (verb == 'v') {
      p.f.sharpV = p.f.sharp;
      p.f.sharp = false;
      p.f.plusV = p.f.plus;
      p.f.plus = false;
    }
    p.Arg(args[argi++], verb);
  }

  if (!reordered && argi < args.size()) {
    // Clears the flags first, or the width of the last directive would pad the leftovers listed
    // here, as in "%!(EXTRA int=1, <nil>)".
    p.f = Flags{};
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      std::string scratch;
      const std::string_view t = TypeOf(args[k], scratch);
      if (t.empty()) {
        out += "<nil>";
      } else {
        out.append(t);
        out += '=';
        p.Arg(args[k], 'v');
      }
    }
    out += ')';
  }
  return out;
}

}  // namespace nuvra
