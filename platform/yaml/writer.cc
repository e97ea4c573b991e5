#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/format.h"
#include "base/unicode.h"
#include "platform/yaml/yaml.h"
#include "platform/yaml/yaml_internal.h"

namespace nuvra::yaml {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A rune that a double-quoted scalar must escape: controls, the YAML 1.1 line
// breaks, the byte-order mark and what is not printable.
bool NeedsEscape(char32_t r) {
  if (r < 0x20 || r == 0x7F) return true;
  if (r == 0x85 || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return true;
  if (r >= 0x80 && !IsPrint(r)) return true;
  return false;
}

// Strings that other YAML 1.1 readers take for numbers, sexagesimal numbers
// or dates although this resolver reads them as strings ("08", "1:30",
// "2001-12-14"). Quoting them keeps the document unambiguous for everyone.
bool LooksNumericElsewhere(std::string_view s) {
  std::string clean;
  for (char c : s) {
    if (c != '_') clean.push_back(c);
  }
  if (ParseYamlFloat(clean, /*requirePointOrExp=*/false)) return true;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && IsDigit(s[i])) {
    // [0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?
    size_t j = i;
    while (j < s.size() && (IsDigit(s[j]) || s[j] == '_')) ++j;
    bool any = false;
    while (j < s.size() && s[j] == ':') {
      size_t k = j + 1, n = 0;
      while (k < s.size() && IsDigit(s[k]) && n < 2) ++k, ++n;
      if (n == 0) break;
      any = true;
      j = k;
    }
    if (any && j < s.size() && s[j] == '.') {
      ++j;
      while (j < s.size() && (IsDigit(s[j]) || s[j] == '_')) ++j;
    }
    if (any && j == s.size()) return true;
  }
  // A date or timestamp begins with four digits and a dash.
  if (s.size() >= 5 && IsDigit(s[0]) && IsDigit(s[1]) && IsDigit(s[2]) && IsDigit(s[3]) &&
      s[4] == '-') {
    return true;
  }
  return false;
}

bool PrintableText(std::string_view s, bool allowNewline) {
  size_t pos = 0;
  while (pos < s.size()) {
    size_t width = 0;
    char32_t r = DecodeRune(s, pos, &width);
    if (r == kRuneError && width <= 1) return false;
    if (r == '\n' && allowNewline) continue;
    if (r == '\t') continue;
    if (NeedsEscape(r)) return false;
  }
  return true;
}

// A multi-line string can be a literal block when its lines survive the
// block's indentation rules unchanged.
bool LiteralOk(std::string_view s) {
  if (s.find('\n') == std::string_view::npos) return false;
  if (!PrintableText(s, true)) return false;
  bool first_content = true;
  size_t start = 0;
  bool any_content = false;
  while (start <= s.size()) {
    size_t end = s.find('\n', start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view line = s.substr(start, end - start);
    if (!line.empty()) {
      if (line.find_first_not_of(" \t") == std::string_view::npos) return false;
      if (line[0] == '\t') return false;
      if (first_content && line[0] == ' ') return false;
      first_content = false;
      any_content = true;
    }
    start = end + 1;
  }
  return any_content;
}

void AppendDoubleQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t pos = 0;
  while (pos < s.size()) {
    size_t before = pos;
    size_t width = 0;
    char32_t r = DecodeRune(s, pos, &width);
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if (NeedsEscape(r)) {
      if (r <= 0xFF) {
        out += Sprintf("\\x%02X", static_cast<unsigned>(r));
      } else if (r <= 0xFFFF) {
        out += Sprintf("\\u%04X", static_cast<unsigned>(r));
      } else {
        out += Sprintf("\\U%08X", static_cast<unsigned>(r));
      }
      continue;
    }
    out.append(s.substr(before, pos - before));
  }
  out.push_back('"');
}

std::string FloatText(double f) {
  if (std::isnan(f)) return ".nan";
  if (std::isinf(f)) return f > 0 ? ".inf" : "-.inf";
  std::string g = FormatFloat(f);  // Go's shortest 'g' form: 1, 1.5, 1e+21
  if (g.find_first_of(".") != std::string::npos) return g;
  size_t e = g.find('e');
  if (e == std::string::npos) return g + ".0";
  return g.substr(0, e) + ".0" + g.substr(e);
}

std::string ScalarText(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return v.AsBool() ? "true" : "false";
    case Value::Kind::kInt:
      return std::to_string(v.AsInt());
    case Value::Kind::kFloat:
      return FloatText(v.AsFloat());
    case Value::Kind::kString: {
      const std::string& s = v.AsString();
      // YAML text is Unicode: bytes that are not UTF-8 travel as Base64,
      // which the reader turns back into the same bytes.
      if (!ValidUTF8(s)) return "!!binary " + Base64Encode(s);
      if (!NeedsQuotes(s)) return s;
      std::string out;
      AppendDoubleQuoted(out, s);
      return out;
    }
    case Value::Kind::kList:
      return "[]";
    case Value::Kind::kMap:
      return "{}";
  }
  return "";
}

void WriteNode(std::string& out, const Value& v, size_t indent);

// Writes a string as a literal block whose header follows what the caller
// already wrote on the current line.
void WriteLiteral(std::string& out, std::string_view s, size_t indent) {
  size_t trailing = 0;
  while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
  out += trailing == 0 ? "|-" : trailing == 1 ? "|" : "|+";
  out.push_back('\n');
  std::string_view body = s.substr(0, s.size() - trailing);
  size_t start = 0;
  while (true) {
    size_t end = body.find('\n', start);
    std::string_view line =
        body.substr(start, end == std::string_view::npos ? body.npos : end - start);
    if (!line.empty()) {
      out.append(indent, ' ');
      out.append(line);
    }
    out.push_back('\n');
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (size_t i = 1; i < trailing; ++i) out.push_back('\n');
}

bool IsBlockContainer(const Value& v) { return (v.IsMap() || v.IsList()) && v.size() > 0; }

// The text after "key:" or "-": a blank and a scalar, or a literal block.
void WriteInlineValue(std::string& out, const Value& v, size_t indent) {
  out.push_back(' ');
  if (v.IsString() && NeedsQuotes(v.AsString()) && LiteralOk(v.AsString())) {
    WriteLiteral(out, v.AsString(), indent);
    return;
  }
  out += ScalarText(v);
  out.push_back('\n');
}

// Readers take a key written before its ":" on one line only up to this
// many bytes; a longer one goes after an explicit "?".
constexpr size_t kMaxImplicitKey = 1024;

void WriteMap(std::string& out, const Value::Map& m, size_t indent) {
  for (const auto& [key, val] : m) {
    const std::string keyText = ScalarText(Value(key));
    const bool explicitKey = keyText.size() > kMaxImplicitKey;
    out.append(indent, ' ');
    if (explicitKey) {
      out += "? ";
      out += keyText;
      out.push_back('\n');
      out.append(indent, ' ');
    } else {
      out += keyText;
    }
    out.push_back(':');
    if (val.IsMap() && val.size() > 0) {
      out.push_back('\n');
      WriteMap(out, val.AsMap(), indent + 2);
    } else if (val.IsList() && val.size() > 0) {
      out.push_back('\n');
      WriteNode(out, val, explicitKey ? indent + 2 : indent);
    } else {
      WriteInlineValue(out, val, indent + 2);
    }
  }
}

void WriteList(std::string& out, const Value::List& l, size_t indent) {
  for (const auto& item : l) {
    if (IsBlockContainer(item)) {
      // The item's block is written two columns in, then its first line's
      // indentation is replaced by the dash.
      std::string child;
      WriteNode(child, item, indent + 2);
      out.append(indent, ' ');
      out += "- ";
      out.append(child, indent + 2, std::string::npos);
    } else {
      out.append(indent, ' ');
      out.push_back('-');
      WriteInlineValue(out, item, indent + 2);
    }
  }
}

void WriteNode(std::string& out, const Value& v, size_t indent) {
  if (v.IsMap() && v.size() > 0) {
    WriteMap(out, v.AsMap(), indent);
  } else if (v.IsList() && v.size() > 0) {
    WriteList(out, v.AsList(), indent);
  } else if (v.IsString() && NeedsQuotes(v.AsString()) && LiteralOk(v.AsString())) {
    WriteLiteral(out, v.AsString(), indent + 2);
  } else {
    out += ScalarText(v);
    out.push_back('\n');
  }
}

}  // namespace

bool NeedsQuotes(std::string_view s) {
  if (s.empty()) return true;
  if (!ResolvePlain(s).IsString()) return true;
  if (LooksNumericElsewhere(s)) return true;
  if (s == "=" || s == "<<") return true;
  constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(s[0]) != std::string_view::npos) return true;
  if (s.starts_with("...")) return true;
  if (s.front() == ' ' || s.back() == ' ') return true;
  if (s.find(": ") != std::string_view::npos || s.back() == ':') return true;
  if (s.find(" #") != std::string_view::npos) return true;
  if (s.find('\n') != std::string_view::npos || s.find('\t') != std::string_view::npos) {
    return true;
  }
  return !PrintableText(s, false);
}

std::string Write(const Value& value) {
  std::string out;
  WriteNode(out, value, 0);
  return out;
}

}  // namespace nuvra::yaml
