/*
 * Turns a Value tree into JSON text, and JSON text into a Value tree or nlohmann's form. Write
 * passes one output string and one Indenter down the recursive WriteValue, and the first failure
 * unwinds it and drops the text. Reading takes two steps: ParseBounded parses under a depth limit,
 * then ToValueAt copies the tree into Values. Both steps count depth from 0 against the same
 * limit, so they agree on which documents are too deep.
 */
#include "platform/json/json.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/nesting.h"
#include "base/unicode.h"

namespace nuvra::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 are handled singly; from there up a whole UTF-8 sequence is decoded at once.
// Each continue in the switch goes on with the while loop, skipping the code after the switch.
void WriteString(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      switch (b) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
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
        default:
          break;
      }
      if (b < 0x20 || (escape_html && (b == '<' || b == '>' || b == '&'))) {
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      } else {
        out += static_cast<char>(b);
      }
      continue;
    }
    size_t width = 0;
    const size_t start = i;
    const char32_t r = DecodeRune(s, i, &width);
    // The width tells a decoding failure from a real U+FFFD in the input, which takes three bytes
    // and is copied unchanged below.
    if (r == kRuneError && width <= 1) {
      out += "\\ufffd";
      continue;
    }
    // Line and paragraph separators end a line in JavaScript source.
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      continue;
    }
    out.append(s.substr(start, i - start));
  }
  out += '"';
}

// The indentation of every depth reached so far, so that each line costs one
// copy of its own indentation and the writing stays linear in its output.
class Indenter {
 public:
  // Keeps only a reference, so the indent string must outlive this object.
  explicit Indenter(const std::string& indent) : indent_(indent) {}
  void Newline(std::string& out, int depth) {
    // pad_ never shrinks; a shallower line takes a prefix of it. With a two-space indent, depth 3
    // needs 6 characters. An empty indent gives width 0, so the loop that fills pad_ ends at once.
    const size_t width = indent_.size() * static_cast<size_t>(depth);
    while (pad_.size() < width) pad_ += indent_;
    out += '\n';
    out.append(pad_, 0, width);
  }

 private:
  const std::string& indent_;
  std::string pad_;
};

// On failure out still holds the text written so far, so the caller must drop it. depth is the
// level of v itself: its elements are indented at depth + 1 and its closing bracket at depth.
Status WriteValue(std::string& out, const Value& v, const WriteOptions& o, Indenter& pad,
                  int depth) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "null";
      return {};
    case Value::Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return {};
    case Value::Kind::kInt:
      out += std::to_string(v.AsInt());
      return {};
    case Value::Kind::kFloat: {
      const double f = v.AsFloat();
      if (std::isnan(f)) return std::unexpected(Error("json: unsupported value: NaN"));
      if (std::isinf(f)) {
        return std::unexpected(
            Error(f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf"));
      }
      out += FormatFloat(f);
      return {};
    }
    case Value::Kind::kString:
      WriteString(out, v.AsString(), o.escape_html);
      return {};
    case Value::Kind::kList: {
      const auto& l = v.AsList();
      out += '[';
      bool first = true;
      for (const Value& e : l) {
        if (!first) out += ',';
        first = false;
        if (!o.indent.empty()) pad.Newline(out, depth + 1);
        if (auto s = WriteValue(out, e, o, pad, depth + 1); !s) return s;
      }
      if (!l.empty() && !o.indent.empty()) pad.Newline(out, depth);
      out += ']';
      return {};
    }
    case Value::Kind::kMap: {
      const auto& m = v.AsMap();
      out += '{';
      bool first = true;
      for (const auto& [k, e] : m) {
        if (!first) out += ',';
        first = false;
        if (!o.indent.empty()) pad.Newline(out, depth + 1);
        WriteString(out, k, o.escape_html);
        out += o.indent.empty() ? ":" : ": ";
        if (auto s = WriteValue(out, e, o, pad, depth + 1); !s) return s;
      }
      if (!m.empty() && !o.indent.empty()) pad.Newline(out, depth);
      out += '}';
      return {};
    }
  }
  return {};
}

}  // namespace

std::string FormatFloat(double f) {
  char buf[64];
  const double a = std::fabs(f);
  // Fixed notation serves magnitudes from 1e-6 up to, but not including, 1e21, which also keeps
  // the text within buf: 1e-300 written that way would need over 300 characters. Zero is tested
  // apart because it would otherwise count as smaller than 1e-6.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, f,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  // Exponents keep one digit at least: e-07 becomes e-7, as other encoders
  // of the cluster write it.
  const size_t n = s.size();
  // In 1e-07 the last four characters are e-07 and the zero goes; 1e-10 has a 1 in that place and
  // stays. Positive exponents start at 21, so they have no leading zero.
  if (exp && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
    s.erase(n - 2, 1);
  }
  return s;
}

Result<std::string> Write(const Value& value, const WriteOptions& options) {
  std::string out;
  Indenter pad(options.indent);
  if (auto s = WriteValue(out, value, options, pad, 0); !s) return std::unexpected(s.error());
  return out;
}

namespace {

Error NestingError() {
  return Error(Sprintf("json: the document nests more than %d levels deep", kMaxNesting),
               ErrorKind::kInvalid);
}

// depth counts the containers around j. The limit is tested only when a container opens, so a
// plain value inside the deepest allowed one still passes, and it is tested before recursing,
// which bounds the stack used.
Result<Value> ToValueAt(const nlohmann::json& j, const ReadOptions& options, int depth) {
  using Type = nlohmann::json::value_t;
  switch (j.type()) {
    case Type::boolean:
      return Value(j.get<bool>());
    case Type::number_integer:
      // The parser has already sorted numbers by spelling: 2.0 is stored as a float, so it does
      // not come here and stays a float under either option.
      if (options.wholeNumbersAsInt) return Value(j.get<int64_t>());
      return Value(static_cast<double>(j.get<int64_t>()));
    case Type::number_unsigned:
      if (options.wholeNumbersAsInt) return Value(static_cast<int64_t>(j.get<uint64_t>()));
      return Value(static_cast<double>(j.get<uint64_t>()));
    case Type::number_float:
      return Value(j.get<double>());
    case Type::string:
      return Value(j.get<std::string>());
    case Type::array: {
      if (depth >= kMaxNesting) return std::unexpected(NestingError());
      Value::List out;
      out.reserve(j.size());
      for (const auto& e : j) {
        auto v = ToValueAt(e, options, depth + 1);
        if (!v) return v;
        out.push_back(std::move(*v));
      }
      return Value(std::move(out));
    }
    case Type::object: {
      if (depth >= kMaxNesting) return std::unexpected(NestingError());
      Value::Map out;
      for (const auto& [k, e] : j.items()) {
        auto v = ToValueAt(e, options, depth + 1);
        if (!v) return v;
        out.emplace(k, std::move(*v));
      }
      return Value(std::move(out));
    }
    default:
      return Value();
  }
}

// nlohmann's parser keeps its own stack on the heap, so any depth parses;
// what walks the tree afterwards recurses. The callback sees the depth of
// every container as it opens and drops those past the limit.
Result<nlohmann::json> ParseBounded(std::string_view text, bool* tooDeep) {
  using Event = nlohmann::json::parse_event_t;
  *tooDeep = false;
  auto bound = [tooDeep](int depth, Event event, nlohmann::json&) {
    // The outermost container has depth 0, so the first one refused is level kMaxNesting + 1, as
    // in ToValueAt. Returning false drops the container but does not stop the parser, so the flag
    // must be checked afterwards.
    if ((event == Event::object_start || event == Event::array_start) && depth >= kMaxNesting) {
      *tooDeep = true;
      return false;
    }
    return true;
  };
  try {
    auto j = nlohmann::json::parse(text.begin(), text.end(), bound);
    if (*tooDeep) return std::unexpected(NestingError());
    return j;
  } catch (const nlohmann::json::exception& e) {
    // A document can be too deep and also broken further on; the flag was set before the parser
    // failed, so the depth is what gets reported.
    if (*tooDeep) return std::unexpected(NestingError());
    return std::unexpected(Error(e.what(), ErrorKind::kInvalid));
  }
}

}  // namespace

Result<Value> ToValue(const nlohmann::json& j, const ReadOptions& options) {
  return ToValueAt(j, options, 0);
}

Result<nlohmann::json> Parse(std::string_view text) {
  bool tooDeep = false;
  return ParseBounded(text, &tooDeep);
}

Result<Value> Read(std::string_view text, const ReadOptions& options) {
  bool tooDeep = false;
  auto j = ParseBounded(text, &tooDeep);
  if (!j) {
    // The flag tells the two failures apart: the nesting error passes through, while the parser's
    // message gives way to a fixed text.
    if (tooDeep) return std::unexpected(j.error());
    return std::unexpected(Error("invalid JSON text"));
  }
  return ToValue(*j, options);
}

}  // namespace nuvra::json
