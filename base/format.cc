#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/unicode.h"

namespace nuvra {

namespace {

// Prints the fraction of v / 10^prec without trailing zeros, and returns
// the integer part, as Go's time.Duration formatting does.
uint64_t FmtFrac(std::string& out, uint64_t v, int prec) {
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

std::string Duration::String() const {
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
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

std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  out.reserve(s.size() + 2);
  for (size_t pos = 0; pos < s.size();) {
    size_t width;
    const char32_t r = DecodeRune(s, pos, &width);
    if (r == kRuneError && width == 1) {
      const auto b = static_cast<unsigned char>(s[pos - 1]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (IsPrint(r)) {
      out.append(s.substr(pos - width, width));
    } else if (r < ' ' || r == 0x7F) {
      out += "\\x";
      out += kHex[r >> 4];
      out += kHex[r & 0xF];
    } else if (r < 0x10000) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
      out += buf;
    } else {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
      out += buf;
    }
  }
  out += '"';
  return out;
}

namespace {

// Shortest digits and decimal exponent of a finite, non-zero |f|.
void ShortestDigits(double f, bool float32, std::string& digits, int& exp10) {
  char buf[64];
  std::to_chars_result res;
  if (float32) {
    res = std::to_chars(buf, buf + sizeof buf, static_cast<float>(f), std::chars_format::scientific);
  } else {
    res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  }
  std::string_view text(buf, res.ptr - buf);
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  const size_t e = text.find('e');
  digits.clear();
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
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

struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  bool plusV = false;  // %+v: detail for errors, never a sign for numbers
  int width = -1;
  int prec = -1;
  char32_t verb = 'v';
};

class Printer {
 public:
  explicit Printer(std::string& out) : out_(out) {}

  void Arg(const FmtArg& a, const Spec& sp);
  void ValueArg(const Value& v, const Spec& sp, int depth);

 private:
  void Pad(std::string_view s, const Spec& sp);
  void PadNumber(std::string_view sign, std::string_view digits, const Spec& sp);
  void Int(int64_t i, bool isUnsigned, uint64_t u, const Spec& sp, std::string_view type);
  void Float(double f, bool float32, const Spec& sp, std::string_view type);
  void Str(std::string_view s, const Spec& sp, std::string_view type);
  void BadVerb(const Spec& sp, std::string_view type, const std::string& value);

  std::string& out_;
};

void Printer::Pad(std::string_view s, const Spec& sp) {
  const int n = sp.width < 0 ? 0 : sp.width - static_cast<int>(RuneCount(s));
  if (n <= 0) {
    out_.append(s);
  } else if (sp.minus) {
    out_.append(s);
    out_.append(n, ' ');
  } else {
    out_.append(n, sp.zero ? '0' : ' ');
    out_.append(s);
  }
}

void Printer::PadNumber(std::string_view sign, std::string_view digits, const Spec& sp) {
  const int len = static_cast<int>(sign.size() + digits.size());
  if (sp.zero && !sp.minus && sp.width > len && sp.prec < 0) {
    out_.append(sign);
    out_.append(sp.width - len, '0');
    out_.append(digits);
    return;
  }
  Spec plain = sp;
  plain.zero = false;
  Pad(std::string(sign) + std::string(digits), plain);
}

void Printer::BadVerb(const Spec& sp, std::string_view type, const std::string& value) {
  out_ += "%!";
  AppendRune(out_, sp.verb);
  out_ += '(';
  if (type.empty()) {
    out_ += "<nil>";
  } else {
    out_.append(type);
    out_ += '=';
    out_ += value;
  }
  out_ += ')';
}

void Printer::Int(int64_t i, bool isUnsigned, uint64_t u, const Spec& sp, std::string_view type) {
  const bool neg = !isUnsigned && i < 0;
  const uint64_t mag =
      isUnsigned ? u : (neg ? -static_cast<uint64_t>(i) : static_cast<uint64_t>(i));
  auto value_text = [&] { return isUnsigned ? std::to_string(u) : std::to_string(i); };
  int base = 10;
  bool upper = false;
  std::string prefix;
  switch (sp.verb) {
    case 'v':
    case 'd':
      break;
    case 'x':
      base = 16;
      if (sp.sharp) prefix = "0x";
      break;
    case 'X':
      base = 16;
      upper = true;
      if (sp.sharp) prefix = "0X";
      break;
    case 'o':
      base = 8;
      if (sp.sharp) prefix = "0";
      break;
    case 'b':
      base = 2;
      break;
    case 'c': {
      std::string s;
      AppendRune(s, static_cast<char32_t>(mag));
      Pad(s, sp);
      return;
    }
    case 'q': {
      std::string s;
      AppendRune(s, static_cast<char32_t>(mag));
      std::string q = Quote(s);
      q.front() = '\'';
      q.back() = '\'';
      Pad(q, sp);
      return;
    }
    case 'U': {
      char buf[32];
      std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(mag));
      Pad(buf, sp);
      return;
    }
    default:
      BadVerb(sp, type, value_text());
      return;
  }
  char buf[72];
  auto res = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, res.ptr);
  if (upper) {
    for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (sp.prec >= 0) {
    if (sp.prec == 0 && mag == 0) digits.clear();
    if (static_cast<int>(digits.size()) < sp.prec) digits.insert(0, sp.prec - digits.size(), '0');
  }
  std::string sign = neg ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  PadNumber(sign + prefix, digits, sp);
}

void Printer::Float(double f, bool float32, const Spec& sp, std::string_view type) {
  std::string text;
  switch (sp.verb) {
    case 'v':
    case 'g':
    case 'G':
      if (sp.prec < 0) {
        text = FormatFloatG(f, float32);
        if (sp.verb == 'G') {
          for (char& c : text) {
            if (c == 'e') c = 'E';
          }
        }
        break;
      }
      [[fallthrough]];
    case 'e':
    case 'E':
    case 'f':
    case 'F': {
      if (std::isnan(f)) {
        text = "NaN";
        break;
      }
      if (std::isinf(f)) {
        text = f > 0 ? "+Inf" : "-Inf";
        break;
      }
      char conv = static_cast<char>(sp.verb == 'F' ? 'f' : sp.verb);
      const int prec = sp.prec >= 0 ? sp.prec : 6;
      char fmtbuf[16];
      std::snprintf(fmtbuf, sizeof fmtbuf, "%%%s.%d%c", sp.sharp ? "#" : "", prec, conv);
      char buf[512];
      std::snprintf(buf, sizeof buf, fmtbuf, f);
      text = buf;
      break;
    }
    default:
      BadVerb(sp, type, FormatFloatG(f, float32));
      return;
  }
  std::string sign;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    sign = text.substr(0, 1);
    text.erase(0, 1);
  }
  if (sign.empty()) sign = sp.plus ? "+" : sp.space ? " " : "";
  if (text == "Inf" || text == "NaN") {
    Spec nozero = sp;
    nozero.zero = false;
    PadNumber(sign, text, nozero);
    return;
  }
  PadNumber(sign, text, sp);
}

void Printer::Str(std::string_view s, const Spec& sp, std::string_view type) {
  std::string_view cut = s;
  if (sp.prec >= 0) {
    size_t pos = 0;
    for (int n = 0; n < sp.prec && pos < s.size(); ++n) DecodeRune(s, pos);
    cut = s.substr(0, pos);
  }
  switch (sp.verb) {
    case 'v':
    case 's': {
      Spec nozero = sp;
      Pad(cut, nozero);
      return;
    }
    case 'q':
      if (sp.sharp && cut.find('`') == std::string_view::npos) {
        Pad("`" + std::string(cut) + "`", sp);
      } else {
        Pad(Quote(cut), sp);
      }
      return;
    case 'x':
    case 'X': {
      static const char kLower[] = "0123456789abcdef";
      static const char kUpper[] = "0123456789ABCDEF";
      const char* hex = sp.verb == 'x' ? kLower : kUpper;
      std::string text;
      for (size_t i = 0; i < cut.size(); ++i) {
        if (sp.space && i > 0) text += ' ';
        if (sp.sharp && (i == 0 || sp.space)) text += sp.verb == 'x' ? "0x" : "0X";
        const auto b = static_cast<unsigned char>(cut[i]);
        text += hex[b >> 4];
        text += hex[b & 0xF];
      }
      Pad(text, sp);
      return;
    }
    default:
      BadVerb(sp, type, std::string(s));
  }
}

void Printer::ValueArg(const Value& v, const Spec& sp, int depth) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      if (sp.verb == 'v' || sp.verb == 'T') {
        Pad("<nil>", sp);
      } else {
        BadVerb(sp, "", "");
      }
      return;
    case Value::Kind::kBool:
      if (sp.verb == 'v' || sp.verb == 't') {
        Pad(v.AsBool() ? "true" : "false", sp);
      } else {
        BadVerb(sp, "bool", v.AsBool() ? "true" : "false");
      }
      return;
    case Value::Kind::kInt:
      Int(v.AsInt(), false, 0, sp, "int");
      return;
    case Value::Kind::kFloat:
      Float(v.AsFloat(), false, sp, "float64");
      return;
    case Value::Kind::kString:
      Str(v.AsString(), sp, "string");
      return;
    case Value::Kind::kList: {
      Spec inner = sp;
      inner.width = -1;
      out_ += '[';
      bool first = true;
      for (const Value& e : v.AsList()) {
        if (!first) out_ += ' ';
        first = false;
        ValueArg(e, inner, depth + 1);
      }
      out_ += ']';
      return;
    }
    case Value::Kind::kMap: {
      Spec inner = sp;
      inner.width = -1;
      out_ += "map[";
      bool first = true;
      for (const auto& [k, e] : v.AsMap()) {
        if (!first) out_ += ' ';
        first = false;
        Str(k, inner, "string");
        out_ += ':';
        ValueArg(e, inner, depth + 1);
      }
      out_ += ']';
      return;
    }
  }
}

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

void Printer::Arg(const FmtArg& a, const Spec& sp) {
  if (sp.verb == 'T') {
    std::string scratch;
    std::string_view t = TypeOf(a, scratch);
    Pad(t.empty() ? "<nil>" : t, sp);
    return;
  }
  switch (a.kind()) {
    case FmtArg::Kind::kNil:
      if (sp.verb == 'v') {
        Pad("<nil>", sp);
      } else {
        BadVerb(sp, "", "");
      }
      return;
    case FmtArg::Kind::kBool:
      if (sp.verb == 'v' || sp.verb == 't') {
        Pad(a.b() ? "true" : "false", sp);
      } else {
        BadVerb(sp, "bool", a.b() ? "true" : "false");
      }
      return;
    case FmtArg::Kind::kInt:
      Int(a.i(), false, 0, sp, "int");
      return;
    case FmtArg::Kind::kUint:
      Int(0, true, a.u(), sp, "uint");
      return;
    case FmtArg::Kind::kFloat:
      Float(a.f(), a.float32(), sp, a.float32() ? "float32" : "float64");
      return;
    case FmtArg::Kind::kString:
      Str(a.s(), sp, "string");
      return;
    case FmtArg::Kind::kValue:
      ValueArg(a.v(), sp, 0);
      return;
    case FmtArg::Kind::kError:
      if (sp.verb == 'v' && sp.plusV) {
        Pad(a.e().Verbose(), sp);
      } else if (sp.verb == 'v' || sp.verb == 's' || sp.verb == 'q' || sp.verb == 'x' ||
                 sp.verb == 'X') {
        Str(a.e().text(), sp, "*errors.errorString");
      } else {
        BadVerb(sp, "*errors.errorString", a.e().text());
      }
      return;
    case FmtArg::Kind::kDuration:
      if (sp.verb == 'v' || sp.verb == 's' || sp.verb == 'q') {
        Str(Duration{a.i()}.String(), sp, "time.Duration");
      } else {
        Int(a.i(), false, 0, sp, "time.Duration");
      }
      return;
    case FmtArg::Kind::kStrings: {
      Spec inner = sp;
      inner.width = -1;
      out_ += '[';
      for (size_t i = 0; i < a.l().size(); ++i) {
        if (i) out_ += ' ';
        Str(a.l()[i], inner, "string");
      }
      out_ += ']';
      return;
    }
  }
}

}  // namespace

std::string FormatFloat(double f, int bits) { return FormatFloatG(f, bits == 32); }

std::string ToText(const FmtArg& a) {
  std::string out;
  Printer(out).Arg(a, Spec{});
  return out;
}

std::string SprintfV(std::string_view format, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  Printer printer(out);
  size_t argi = 0;
  size_t i = 0;
  const size_t n = format.size();
  while (i < n) {
    const size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    Spec sp;
    for (; i < n; ++i) {
      const char c = format[i];
      if (c == '-') {
        sp.minus = true;
        sp.zero = false;
      } else if (c == '+') {
        sp.plus = true;
      } else if (c == '#') {
        sp.sharp = true;
      } else if (c == ' ') {
        sp.space = true;
      } else if (c == '0') {
        sp.zero = !sp.minus;
      } else {
        break;
      }
    }
    auto read_num = [&](int& target) {
      if (i < n && format[i] == '*') {
        ++i;
        if (argi < args.size() && args[argi].kind() == FmtArg::Kind::kInt) {
          target = static_cast<int>(args[argi].i());
          if (target < 0) {
            sp.minus = true;
            target = -target;
          }
        } else {
          out += "%!(BADWIDTH)";
        }
        ++argi;
        return;
      }
      if (i < n && format[i] >= '0' && format[i] <= '9') {
        target = 0;
        while (i < n && format[i] >= '0' && format[i] <= '9') {
          target = target * 10 + (format[i] - '0');
          if (target > 1000000) target = 1000000;
          ++i;
        }
      }
    };
    read_num(sp.width);
    if (i < n && format[i] == '.') {
      ++i;
      sp.prec = 0;
      read_num(sp.prec);
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    size_t rpos = i;
    sp.verb = DecodeRune(format, rpos);
    i = rpos;
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      AppendRune(out, sp.verb);
      out += "(MISSING)";
      continue;
    }
    if (sp.verb == 'v' && sp.sharp) sp.sharp = false;
    if (sp.verb == 'v' && sp.plus) {
      sp.plus = false;
      sp.plusV = true;
    }
    printer.Arg(args[argi++], sp);
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      std::string scratch;
      std::string_view t = TypeOf(args[k], scratch);
      if (t.empty()) {
        out += "<nil>";
      } else {
        out.append(t);
        out += '=';
        out += ToText(args[k]);
      }
    }
    out += ')';
  }
  return out;
}

}  // namespace nuvra
