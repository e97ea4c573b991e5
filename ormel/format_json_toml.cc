// JSON and TOML through their libraries, converted to and from Value.

#include <toml++/toml.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <vector>

#include "base/format.h"
#include "base/nesting.h"
#include "base/unicode.h"
#include "ormel/formats.h"
#include "ormel/toml_table.h"
#include "platform/json/json.h"

namespace nuvra::ormel {
namespace {

using Json = nlohmann::json;

Result<Json> ToJson(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return Json(nullptr);
    case Value::Kind::kBool:
      return Json(v.AsBool());
    case Value::Kind::kInt:
      return Json(v.AsInt());
    case Value::Kind::kFloat:
      if (!std::isfinite(v.AsFloat())) {
        return std::unexpected(Errorf("json: unsupported value: %v", v));
      }
      return Json(v.AsFloat());
    case Value::Kind::kString:
      return Json(v.AsString());
    case Value::Kind::kList: {
      Json out = Json::array();
      for (const auto& e : v.AsList()) {
        auto j = ToJson(e);
        if (!j) return j;
        out.push_back(std::move(*j));
      }
      return out;
    }
    case Value::Kind::kMap: {
      Json out = Json::object();
      for (const auto& [k, e] : v.AsMap()) {
        auto j = ToJson(e);
        if (!j) return j;
        out[k] = std::move(*j);
      }
      return out;
    }
  }
  return Json(nullptr);
}

Value FromToml(const toml::node& n) {
  if (const auto* t = n.as_table()) {
    Value::Map out;
    for (const auto& [k, v] : *t) out[std::string(k.str())] = FromToml(v);
    return Value(std::move(out));
  }
  if (const auto* a = n.as_array()) {
    Value::List out;
    for (const auto& e : *a) out.push_back(FromToml(e));
    return Value(std::move(out));
  }
  if (const auto* s = n.as_string()) return Value(s->get());
  if (const auto* i = n.as_integer()) return Value(i->get());
  if (const auto* f = n.as_floating_point()) return Value(f->get());
  if (const auto* b = n.as_boolean()) return Value(b->get());
  // Dates and times have no kind of their own here; their TOML text reads
  // back through the time getter.
  std::ostringstream out;
  if (const auto* d = n.as_date()) out << d->get();
  if (const auto* t = n.as_time()) out << t->get();
  if (const auto* dt = n.as_date_time()) out << dt->get();
  return Value(out.str());
}

Status ToTomlInto(const Value& v, const std::string& key, toml::array& arr);

// TOML text is UTF-8: toml++ would write each stray byte as the code point
// of its value, which reads back as other bytes.
Status CheckUtf8(std::string_view s, const std::string& key) {
  if (ValidUTF8(s)) return OkStatus();
  return std::unexpected(Errorf("toml: %q holds text that is not valid UTF-8", key));
}

// toml++ writes a key holding an apostrophe or a control character bare or
// in apostrophes, which reads back as another key or not at all.
Status CheckKey(const std::string& key) {
  if (auto s = CheckUtf8(key, key); !s) return s;
  for (unsigned char c : key) {
    if (c == '\'' || c < 0x20 || c == 0x7f) {
      return std::unexpected(Errorf("toml: key %q cannot be written", key));
    }
  }
  return OkStatus();
}

Status ToTomlInto(const Value& v, const std::string& key, toml::table& tbl) {
  if (auto s = CheckKey(key); !s) return s;
  switch (v.kind()) {
    case Value::Kind::kNull:
      return std::unexpected(Errorf("toml: cannot write the null value of %q", key));
    case Value::Kind::kBool:
      tbl.insert_or_assign(key, v.AsBool());
      return OkStatus();
    case Value::Kind::kInt:
      tbl.insert_or_assign(key, v.AsInt());
      return OkStatus();
    case Value::Kind::kFloat:
      tbl.insert_or_assign(key, v.AsFloat());
      return OkStatus();
    case Value::Kind::kString:
      if (auto s = CheckUtf8(v.AsString(), key); !s) return s;
      tbl.insert_or_assign(key, v.AsString());
      return OkStatus();
    case Value::Kind::kList: {
      toml::array arr;
      for (const auto& e : v.AsList()) {
        if (auto s = ToTomlInto(e, key, arr); !s) return s;
      }
      tbl.insert_or_assign(key, std::move(arr));
      return OkStatus();
    }
    case Value::Kind::kMap: {
      toml::table sub;
      for (const auto& [k, e] : v.AsMap()) {
        if (auto s = ToTomlInto(e, k, sub); !s) return s;
      }
      tbl.insert_or_assign(key, std::move(sub));
      return OkStatus();
    }
  }
  return OkStatus();
}

Status ToTomlInto(const Value& v, const std::string& key, toml::array& arr) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return std::unexpected(Errorf("toml: cannot write the null value of %q", key));
    case Value::Kind::kBool:
      arr.push_back(v.AsBool());
      return OkStatus();
    case Value::Kind::kInt:
      arr.push_back(v.AsInt());
      return OkStatus();
    case Value::Kind::kFloat:
      arr.push_back(v.AsFloat());
      return OkStatus();
    case Value::Kind::kString:
      if (auto s = CheckUtf8(v.AsString(), key); !s) return s;
      arr.push_back(v.AsString());
      return OkStatus();
    case Value::Kind::kList: {
      toml::array sub;
      for (const auto& e : v.AsList()) {
        if (auto s = ToTomlInto(e, key, sub); !s) return s;
      }
      arr.push_back(std::move(sub));
      return OkStatus();
    }
    case Value::Kind::kMap: {
      toml::table sub;
      for (const auto& [k, e] : v.AsMap()) {
        if (auto s = ToTomlInto(e, k, sub); !s) return s;
      }
      arr.push_back(std::move(sub));
      return OkStatus();
    }
  }
  return OkStatus();
}

// toml++ 3.3 takes for granted what some text breaks, which ends a build with
// assertions and is undefined behaviour in one without:
//  - that a table header's key starts with a key character ("[=]", "[[ #",
//    "[" before a line break);
//  - that a value in an array does not start with "}";
//  - that a date and "T" are followed by a digit, and a date, a blank and a
//    digit by more;
//  - that a character outside U+0000..U+00A0 it asks "is this white space?"
//    is none of a few ranges; it asks of characters outside strings and
//    comments (all of a bare value, which it scans up to the next blank,
//    closing bracket, comma or "#", quotes included), of what follows a
//    backslash in a multi-line string, and of the first character after a
//    line-ending backslash.
// What TOML does not allow is refused here before toml++ sees it: a bad
// header, a "}" in an array, a date-time without a time, a character other
// than ASCII outside strings and comments (where TOML allows none) or after
// a backslash. The one case that is valid TOML (a line-ending backslash
// before such a character) is handed to toml++ with that character written
// as its \u escape, which reads as the same string.
Result<std::optional<std::string>> guardToml(std::string_view text) {
  const size_t n = text.size();
  size_t line = 1;
  size_t lineStart = 0;
  auto failAt = [&](size_t at, std::string_view what) -> Result<std::optional<std::string>> {
    int column = 1;
    for (size_t k = lineStart; k < at; ++k) {
      column += (static_cast<unsigned char>(text[k]) & 0xC0) != 0x80;  // code points, as toml++
    }
    return std::unexpected(
        Errorf("toml: line %d, column %d: %s", static_cast<int>(line), column, std::string(what)));
  };
  constexpr std::string_view kNotAscii = "a character other than ASCII outside a string or comment";
  auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  auto isAscii = [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; };
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  auto isKeyStart = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '"' || c == '\'';
  };
  auto endsValue = [](char c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || c == ']' || c == '}' || c == ',' || c == '#';
  };
  // Where the scan stands: in a key (or a table header), where a value
  // starts, or after a value.
  enum class At { kKey, kValue, kAfterValue } at = At::kKey;
  bool atLineStart = true;
  std::vector<char> open;  // the brackets of the arrays and inline tables open here
  // How deep maps and lists nest: the document is level 1, a table header
  // adds one level per key part (and one for the list of [[...]]), a dotted
  // key one per dot, each array and inline table one. toml++ recurses over
  // what it builds (and gives up on inline values by itself past 256).
  std::vector<int> openDepth;  // the level of each open array and inline table
  int tableDepth = 1;          // the level of the table the last header opened
  int keyDots = 0;             // dots of the key (or header) read so far
  int valueBase = 1;           // the level of the table a value goes into
  bool inHeader = false, arrayHeader = false;
  auto toKey = [&] {
    at = At::kKey;
    keyDots = 0;
  };
  auto tooDeep = [&](size_t where, int depth) -> std::optional<Result<std::optional<std::string>>> {
    if (depth <= kMaxNesting) return std::nullopt;
    return failAt(where, Sprintf("the document nests more than %d levels deep", kMaxNesting));
  };
  std::vector<size_t> toEscape;  // offsets of characters to write as \u escapes
  size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  while (i < n) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      lineStart = ++i;
      atLineStart = true;
      if (open.empty()) toKey();
      continue;
    }
    if (isBlank(c) || c == '\r') {
      ++i;
      continue;
    }
    if (c == '#') {
      while (i < n && text[i] != '\n') ++i;
      continue;
    }
    const bool header = atLineStart && open.empty() && c == '[';
    atLineStart = false;
    if (header) {
      size_t k = i + 1;
      while (k < n && isBlank(text[k])) ++k;
      // An empty key, an end of text and "[ [" are errors toml++ reports.
      bool toToml = k == n || text[k] == ']' || (text[k] == '[' && k > i + 1);
      if (!toToml && text[k] == '[') {
        for (++k; k < n && isBlank(text[k]);) ++k;
        toToml = k == n || text[k] == ']';
      }
      if (!toToml && !isKeyStart(text[k])) return failAt(k, "expected a key in the table header");
      arrayHeader = i + 1 < n && text[i + 1] == '[';
      i += arrayHeader ? 2 : 1;
      toKey();
      inHeader = true;
    } else if ((c == '"' || c == '\'') && at != At::kAfterValue) {
      const bool basic = c == '"';
      if (text.substr(i, 3) == std::string(3, c)) {
        // A multi-line string ends at the first run of three or more quotes
        // (up to two of them belong to the text).
        for (i += 3; i < n;) {
          if (text[i] == c) {
            size_t run = 0;
            while (i < n && text[i] == c) ++i, ++run;
            if (run >= 3) break;
          } else if (text[i] == '\n') {
            ++line;
            lineStart = ++i;
          } else if (basic && text[i] == '\\') {
            size_t k = i + 1;
            while (k < n && isBlank(text[k])) ++k;
            if (k < n && !isAscii(text[k])) return failAt(k, "invalid escape sequence");
            if (k < n && (text[k] == '\n' || text[k] == '\r')) {
              // A line-ending backslash: blanks and line breaks up to the
              // next character are dropped.
              for (i = k; i < n && (isBlank(text[i]) || text[i] == '\n' || text[i] == '\r'); ++i) {
                if (text[i] == '\n') {
                  ++line;
                  lineStart = i + 1;
                }
              }
              if (i < n && !isAscii(text[i])) toEscape.push_back(i);
            } else {
              i += k == i + 1 && k < n ? 2 : 1;  // the escaped character
            }
          } else {
            ++i;
          }
        }
      } else {
        for (++i; i < n && text[i] != c && text[i] != '\n';) {
          i += basic && text[i] == '\\' && i + 1 < n && text[i + 1] != '\n' ? 2 : 1;
        }
        if (i < n && text[i] == c) ++i;
      }
      if (at == At::kValue) at = At::kAfterValue;
    } else if ((c == '[' || c == '{') && at != At::kAfterValue) {
      const int depth = (!open.empty() && open.back() == '[' ? openDepth.back() : valueBase) + 1;
      if (auto deep = tooDeep(i, depth)) return *deep;
      open.push_back(c);
      openDepth.push_back(depth);
      if (c == '{') {
        toKey();
      } else {
        at = At::kValue;
      }
      ++i;
    } else if (c == ']' || c == '}') {
      if (!open.empty()) {
        if (c == '}' && open.back() == '[') return failAt(i, "expected a value or ']', saw '}'");
        open.pop_back();
        openDepth.pop_back();
      } else if (inHeader) {
        inHeader = false;
        tableDepth = 1 + keyDots + 1 + (arrayHeader ? 1 : 0);
        if (auto deep = tooDeep(i, tableDepth)) return *deep;
      }
      at = At::kAfterValue;
      ++i;
    } else if (c == ',') {
      if (!open.empty() && open.back() == '{') {
        toKey();
      } else {
        at = At::kValue;
      }
      ++i;
    } else if (at == At::kKey) {
      if (!isAscii(c)) return failAt(i, kNotAscii);
      if (c == '.') ++keyDots;
      if (c == '=') {
        valueBase = (open.empty() ? tableDepth : openDepth.back()) + keyDots;
        if (auto deep = tooDeep(i, valueBase)) return *deep;
        at = At::kValue;
      }
      ++i;
    } else {
      // A bare value (a number, a boolean, a date or time), or what stands
      // after a value: toml++ reads up to the value's end before it looks.
      const size_t start = i;
      for (; i < n && !endsValue(text[i]); ++i) {
        if (!isAscii(text[i])) return failAt(i, kNotAscii);
      }
      if (i == start) ++i;  // a vertical tab or form feed, which toml++ refuses
      const std::string_view v = text.substr(start, i - start);
      if (v.size() >= 11 && isDigit(v[0]) && isDigit(v[1]) && isDigit(v[2]) && isDigit(v[3]) &&
          v[4] == '-' && isDigit(v[5]) && isDigit(v[6]) && v[7] == '-' && isDigit(v[8]) &&
          isDigit(v[9]) && (v[10] == 'T' || v[10] == 't') && (v.size() == 11 || !isDigit(v[11]))) {
        return failAt(start + 11, "expected a time after the date");
      }
      // toml++ reads what looks like a date (ten characters besides "_"),
      // a blank and a digit as the start of a date-time; a value ending
      // after that one digit fails its assertion.
      std::string date;
      for (char d : v) {
        if (d != '_') date += d;
      }
      if (date.size() == 10 && isDigit(date[0]) && i + 1 < n && text[i] == ' ' &&
          isDigit(text[i + 1]) && (i + 2 == n || endsValue(text[i + 2]))) {
        return failAt(i + 1, "expected a time after the date");
      }
      at = At::kAfterValue;
    }
  }
  if (toEscape.empty()) return std::nullopt;
  std::string out;
  size_t from = 0;
  for (size_t pos : toEscape) {
    out.append(text.substr(from, pos - from));
    size_t next = pos;
    size_t width = 0;
    const char32_t r = DecodeRune(text, next, &width);
    if (r == kRuneError && width <= 1) {
      return std::unexpected(Error("toml: the text is not valid UTF-8"));
    }
    out += r > 0xFFFF ? Sprintf("\\U%08X", static_cast<unsigned>(r))
                      : Sprintf("\\u%04X", static_cast<unsigned>(r));
    from = next;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

Result<Value::Map> ReadJson(std::string_view text) {
  auto j = json::Parse(text);
  if (!j) return std::unexpected(j.error());
  if (j->is_null()) return Value::Map{};
  if (!j->is_object()) {
    return std::unexpected(
        Errorf("json: cannot read a JSON %s as a map of settings", std::string(j->type_name())));
  }
  auto v = json::ToValue(*j);
  if (!v) return std::unexpected(v.error());
  return std::move(v->AsMap());
}

Result<std::string> WriteJson(const Value::Map& m) {
  auto j = ToJson(Value(m));
  if (!j) return std::unexpected(j.error());
  // Invalid UTF-8 in a string becomes U+FFFD rather than failing the write.
  return j->dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

Result<toml::table> ParseTomlTable(std::string_view text) {
  auto guarded = guardToml(text);
  if (!guarded) return std::unexpected(guarded.error());
  try {
    return toml::parse(*guarded ? std::string_view(**guarded) : text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return std::unexpected(Errorf("toml: line %d, column %d: %s", static_cast<int>(at.line),
                                  static_cast<int>(at.column), std::string(e.description())));
  }
}

namespace {

// toml++ writes a text that starts with a line break as a multi-line literal,
// whose first line break a reader drops, and without multi-line strings it
// puts line breaks raw into a one-line literal, which no reader takes.
constexpr auto kTomlFlags =
    toml::toml_formatter::default_flags &
    ~(toml::format_flags::allow_multi_line_strings | toml::format_flags::allow_literal_strings);

std::string formatToml(const toml::table& tbl) {
  std::ostringstream out;
  out << toml::toml_formatter(tbl, kTomlFlags);
  return out.str();
}

// toml++ lays out an array by the width of its numbers, taken from their
// logarithms, which is undefined behaviour for a number below 1 in
// magnitude, an infinity, a NaN and the smallest integer. Each such number in
// an array is replaced by a placeholder string (kept with its text in
// hidden) before the table is formatted.
bool awkwardInArray(const toml::node& n) {
  if (auto* f = n.as_floating_point()) {
    const double v = f->get();
    return !std::isfinite(v) || (v != 0 && std::fabs(v) < 1);
  }
  if (auto* i = n.as_integer()) return i->get() == std::numeric_limits<int64_t>::min();
  return false;
}

void hideAwkwardNumbers(toml::node& n, bool inArray, const std::string& mark,
                        std::vector<std::pair<std::string, std::string>>& hidden) {
  auto hide = [&](const toml::node& number) {
    toml::table one;
    one.insert("x", number);
    std::string placeholder = mark + std::to_string(hidden.size()) + mark;
    hidden.emplace_back(placeholder, formatToml(one).substr(4));
    return placeholder;
  };
  if (auto* a = n.as_array()) {
    for (size_t i = 0; i < a->size(); ++i) {
      if (awkwardInArray((*a)[i])) {
        a->replace(a->cbegin() + static_cast<ptrdiff_t>(i), hide((*a)[i]));
      } else {
        hideAwkwardNumbers((*a)[i], true, mark, hidden);
      }
    }
  } else if (auto* t = n.as_table()) {
    std::vector<toml::key> awkward;
    for (auto&& [k, v] : *t) {
      if (inArray && awkwardInArray(v)) {
        awkward.push_back(k);
      } else {
        hideAwkwardNumbers(v, inArray, mark, hidden);
      }
    }
    for (const toml::key& k : awkward) t->insert_or_assign(k, hide(*t->get(k)));
  }
}

}  // namespace

Result<std::string> TomlTableText(const toml::table& tbl) {
  const Error cannot("toml: the document cannot be written");
  // A placeholder that is also a string of the table is tried again with
  // another mark.
  for (std::string mark = "\x01"; mark.size() <= 8; mark += '\x02') {
    toml::table copy = tbl;
    std::vector<std::pair<std::string, std::string>> hidden;
    hideAwkwardNumbers(copy, false, mark, hidden);
    std::string text = formatToml(copy) + "\n";
    bool unique = true;
    for (const auto& [placeholder, number] : hidden) {
      toml::table one;
      one.insert("x", placeholder);
      const std::string written = formatToml(one).substr(4);
      const size_t at = text.find(written);
      unique = at != std::string::npos && text.find(written, at + 1) == std::string::npos;
      if (!unique) break;
      text.replace(at, written.size(), number);
    }
    if (!unique) continue;
    // Whatever else toml++ may write unreadably, or so that it reads back
    // as another document, is refused.
    auto back = ParseTomlTable(text);
    if (!back) return std::unexpected(Error::Wrap(back.error(), cannot.text()));
    if (*back != tbl) {
      return std::unexpected(Error::Wrap(Error("it would read back as another"), cannot.text()));
    }
    return text;
  }
  return std::unexpected(cannot);
}

Result<Value::Map> ReadToml(std::string_view text) {
  auto tbl = ParseTomlTable(text);
  if (!tbl) return std::unexpected(tbl.error());
  Value v = FromToml(*tbl);
  return std::move(v.AsMap());
}

Result<std::string> WriteToml(const Value::Map& m) {
  toml::table tbl;
  for (const auto& [k, v] : m) {
    if (auto s = ToTomlInto(v, k, tbl); !s) return std::unexpected(s.error());
  }
  return TomlTableText(tbl);
}

}  // namespace nuvra::ormel
