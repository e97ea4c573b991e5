// A small reader and writer for the HCL used in configuration documents.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "base/nesting.h"
#include "base/unicode.h"
#include "ormel/cast.h"
#include "ormel/formats.h"

namespace nuvra::ormel {
namespace {

// Turns configuration text into a Value::Map and a Value::Map back into text. For reading, Parser
// pulls one token at a time from Lexer and descends recursively through Body, Object and
// ParseValue, each of which leaves the lookahead token just past what it parsed, except that Body
// stops on the closing token. Lexer and Parser failures carry a line number and end the parse at
// once. For writing, WriteBody lays out maps as indented blocks and passes other values to Inline,
// with Key and QuoteHcl choosing spellings that Lexer reads back.
enum class Tok {
  kEof,
  kIdent,
  kString,
  kNumber,
  kAssign,
  kLBrace,
  kRBrace,
  kLBrack,
  kRBrack,
  kComma
};

// The text stays empty for punctuation and end of input. The line is where the token starts, so a
// heredoc over many lines is reported at its "<<".
struct Token {
  Tok kind = Tok::kEof;
  std::string text;  // identifiers, decoded strings, number texts
  int line = 1;
};

// Holds a view, not a copy, so the text must outlive the lexer. Line breaks are counted but
// produce no token, so the grammar above it can't tell one line from two.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  // Skips blanks first, so that the recorded line is the token's own. At the end of the text it
  // returns kEof, again on repeated calls. ":" and "=" both give kAssign.
  Result<Token> Next() {
    if (auto s = SkipSpaceAndComments(); !s) return std::unexpected(s.error());
    Token t;
    t.line = line_;
    if (pos_ >= s_.size()) return t;
    char c = s_[pos_];
    switch (c) {
      case '=':
      case ':':
        ++pos_;
        t.kind = Tok::kAssign;
        return t;
      case '{':
        ++pos_;
        t.kind = Tok::kLBrace;
        return t;
      case '}':
        ++pos_;
        t.kind = Tok::kRBrace;
        return t;
      case '[':
        ++pos_;
        t.kind = Tok::kLBrack;
        return t;
      case ']':
        ++pos_;
        t.kind = Tok::kRBrack;
        return t;
      case ',':
        ++pos_;
        t.kind = Tok::kComma;
        return t;
      case '"':
        return String(t);
      case '<':
        // A single "<" leaves the switch and ends at the unexpected character error.
        if (s_.substr(pos_).starts_with("<<")) return Heredoc(t);
        break;
      default:
        break;
    }
    // Only marks out the extent of the number; Parser::Number decides whether the text is valid. A
    // sign is taken inside it just after "e" or "E", so 1e-5 is one token while 1-5 splits into 1
    // and -5.
    if (c == '-' || c == '+' || (c >= '0' && c <= '9') || c == '.') {
      size_t start = pos_++;
      while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) ||
                                  s_[pos_] == '.' || s_[pos_] == '_' ||
                                  ((s_[pos_] == '-' || s_[pos_] == '+') &&
                                   (s_[pos_ - 1] == 'e' || s_[pos_ - 1] == 'E')))) {
        ++pos_;
      }
      t.kind = Tok::kNumber;
      t.text = s_.substr(start, pos_ - start);
      return t;
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t start = pos_;
      // Dots and dashes belong to an identifier, so a.b is one key named "a.b" and not a path into
      // nested maps.
      while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) ||
                                  s_[pos_] == '_' || s_[pos_] == '-' || s_[pos_] == '.')) {
        ++pos_;
      }
      t.kind = Tok::kIdent;
      t.text = s_.substr(start, pos_ - start);
      return t;
    }
    return std::unexpected(
        Errorf("hcl: line %d: unexpected character %q", line_, std::string(1, c)));
  }

 private:
  Status SkipSpaceAndComments() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == '#' || s_.substr(pos_).starts_with("//")) {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else if (s_.substr(pos_).starts_with("/*")) {
        size_t end = s_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) {
          return std::unexpected(Errorf("hcl: line %d: unclosed comment", line_));
        }
        // Line breaks inside the comment are counted here because the jump to its end bypasses the
        // outer loop.
        for (size_t k = pos_; k < end; ++k) line_ += s_[k] == '\n';
        pos_ = end + 2;
      } else {
        break;
      }
    }
    return OkStatus();
  }

  // Called at the opening quote. Text is decoded as it is read, and a raw line break ends the loop
  // as an unterminated string, reported at the line where the string began.
  Result<Token> String(Token t) {
    ++pos_;
    t.kind = Tok::kString;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return t;
      if (c == '\n') break;
      if (c != '\\') {
        t.text += c;
        continue;
      }
      if (pos_ >= s_.size()) break;
      char e = s_[pos_++];
      switch (e) {
        case 'n':
          t.text += '\n';
          break;
        case 'r':
          t.text += '\r';
          break;
        case 't':
          t.text += '\t';
          break;
        case '\\':
        case '"':
          t.text += e;
          break;
        case 'u':
        case 'U': {
          size_t n = e == 'u' ? 4 : 8;
          // pos_ is already past the "u" or "U", so the n digits must fit in what remains before
          // any of them is read.
          if (pos_ + n > s_.size()) {
            return std::unexpected(Errorf("hcl: line %d: short unicode escape", line_));
          }
          uint32_t r = 0;
          for (size_t k = 0; k < n; ++k) {
            char h = s_[pos_ + k];
            int d = h >= '0' && h <= '9'   ? h - '0'
                    : h >= 'a' && h <= 'f' ? h - 'a' + 10
                    : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                           : -1;
            if (d < 0) return std::unexpected(Errorf("hcl: line %d: bad unicode escape", line_));
            // Each hex digit shifts in four bits: 0041 gives 0x41, the letter A. Eight digits
            // exactly fill the 32 bits.
            r = (r << 4) | static_cast<uint32_t>(d);
          }
          pos_ += n;
          AppendRune(t.text, static_cast<char32_t>(r));
          break;
        }
        default:
          return std::unexpected(
              Errorf("hcl: line %d: unknown escape \\%s", line_, std::string(1, e)));
      }
    }
    return std::unexpected(Errorf("hcl: line %d: unterminated string", t.line));
  }

  // <<EOF lines EOF, or <<-EOF with the lines' common indentation removed.
  // The text keeps the line break of its last line.
  Result<Token> Heredoc(Token t) {
    pos_ += 2;
    bool indented = pos_ < s_.size() && s_[pos_] == '-';
    if (indented) ++pos_;
    size_t eol = s_.find('\n', pos_);
    if (eol == std::string_view::npos) {
      return std::unexpected(Errorf("hcl: line %d: heredoc without body", line_));
    }
    // The marker is the rest of the opening line, trimmed, so nothing else can follow it there.
    std::string marker(TrimSpace(s_.substr(pos_, eol - pos_)));
    if (marker.empty())
      return std::unexpected(Errorf("hcl: line %d: heredoc without marker", line_));
    pos_ = eol + 1;
    ++line_;
    std::vector<std::string_view> body;
    while (true) {
      if (pos_ >= s_.size()) {
        return std::unexpected(Errorf("hcl: line %d: heredoc %q not closed", t.line, marker));
      }
      size_t end = s_.find('\n', pos_);
      // The last line may lack a line break; substr then takes all that is left and pos_ moves to
      // the end.
      std::string_view line = s_.substr(pos_, end == std::string_view::npos ? end : end - pos_);
      pos_ = end == std::string_view::npos ? s_.size() : end + 1;
      ++line_;
      // Compared after trimming, so an indented closing marker ends the text even without the "-".
      // The marker must be alone on its line: a comma after it would make it body text.
      if (TrimSpace(line) == marker) break;
      body.push_back(line);
    }
    size_t strip = 0;
    if (indented) {
      // npos means that no line with text has been seen yet. Blank lines don't count towards the
      // minimum, and if the body has no other lines nothing is stripped. Lines indented by 4 and 2
      // lose 2 each; a tab counts as one character.
      strip = std::string_view::npos;
      for (auto l : body) {
        if (TrimSpace(l).empty()) continue;
        size_t n = 0;
        while (n < l.size() && (l[n] == ' ' || l[n] == '\t')) ++n;
        strip = std::min(strip, n);
      }
      if (strip == std::string_view::npos) strip = 0;
    }
    t.kind = Tok::kString;
    for (auto l : body) {
      // A blank line can be shorter than the indentation, and substr throws when it starts past
      // the end, hence the min. Backslashes are kept as they are, unlike in a quoted string.
      t.text += l.substr(std::min(strip, l.size()));
      t.text += '\n';
    }
    return t;
  }

  std::string_view s_;
  size_t pos_ = 0;
  int line_ = 1;
};

// Maps of blocks of one name merge, so that repeated blocks add up.
void MergeInto(Value::Map& into, const std::string& key, Value v) {
  auto it = into.find(key);
  if (it != into.end() && it->second.IsMap() && v.IsMap()) {
    for (auto& [k, e] : v.AsMap()) MergeInto(it->second.AsMap(), k, std::move(e));
    return;
  }
  into[key] = std::move(v);
}

// Works with one token of lookahead in tok_. After a failure the parser is not usable further, as
// depth_ and tok_ stay where the error left them.
class Parser {
 public:
  explicit Parser(std::string_view s) : lex_(s) {}

  Result<Value::Map> Document() {
    if (auto s = Advance(); !s) return std::unexpected(s.error());
    // The document's own map is level 1, so everything inside it starts at level 2.
    if (auto s = Enter(1); !s) return std::unexpected(s.error());
    auto body = Body(Tok::kEof);
    if (!body) return body;
    return body;
  }

 private:
  Status Advance() {
    auto t = lex_.Next();
    if (!t) return std::unexpected(t.error());
    tok_ = std::move(*t);
    return OkStatus();
  }

  // One level deeper into maps and lists (a block's labels count one level
  // each): past kMaxNesting the document fails before the recursion can
  // exhaust the stack.
  Status Enter(size_t levels) {
    // Each successful Enter is paired with a Leave of the same count, apart from the one for the
    // document. On an error path the count is not restored, since the parse ends there.
    depth_ += levels;
    if (depth_ > static_cast<size_t>(kMaxNesting)) {
      return std::unexpected(Errorf("hcl: line %d: the document nests more than %d levels deep",
                                    tok_.line, kMaxNesting));
    }
    return OkStatus();
  }
  void Leave(size_t levels) { depth_ -= levels; }

  Error Unexpected(std::string_view what) const {
    return Errorf("hcl: line %d: expected %s", tok_.line, what);
  }

  // Items up to the closing token (not consumed).
  Result<Value::Map> Body(Tok end) {
    Value::Map out;
    while (tok_.kind != end) {
      // This also stops an unclosed block: kEof is not the expected "}", so it fails here instead
      // of looping.
      if (tok_.kind != Tok::kIdent && tok_.kind != Tok::kString) {
        return std::unexpected(Unexpected(end == Tok::kEof ? "a key" : "a key or \"}\""));
      }
      std::vector<std::string> keys;
      // Collects a block's name and its labels. As line breaks are not tokens, the labels and the
      // "{" may stand on later lines.
      while (tok_.kind == Tok::kIdent || tok_.kind == Tok::kString) {
        keys.push_back(tok_.text);
        if (auto s = Advance(); !s) return std::unexpected(s.error());
      }
      Value v;
      if (tok_.kind == Tok::kAssign) {
        if (keys.size() > 1) return std::unexpected(Unexpected("one key before \"=\""));
        if (auto s = Advance(); !s) return std::unexpected(s.error());
        auto val = ParseValue();
        if (!val) return std::unexpected(val.error());
        // An assignment replaces an earlier value of the same key, even when both are maps;
        // merging happens only for the block form below.
        out[keys[0]] = std::move(*val);
      } else if (tok_.kind == Tok::kLBrace) {
        // Counts the maps made by the labels, while Object counts the body. For a "b" "c" { } at
        // the top, the levels are 1 for the document, 2 more here and 1 in Object, which makes 4.
        if (auto s = Enter(keys.size() - 1); !s) return std::unexpected(s.error());
        auto val = Object();
        if (!val) return std::unexpected(val.error());
        Leave(keys.size() - 1);
        // name "label" "label" { } nests one map per label.
        Value nested(std::move(*val));
        // Wraps from the last label outwards. With keys a, b, c the body goes under c, then that
        // map under b; index 0 is left out because MergeInto places the result under a.
        for (size_t k = keys.size(); k-- > 1;)
          nested = Value(Value::Map{{keys[k], std::move(nested)}});
        MergeInto(out, keys[0], std::move(nested));
      } else {
        return std::unexpected(Unexpected("\"=\" or \"{\""));
      }
      // The comma is optional and at most one is taken, so items may follow each other with only a
      // blank between them.
      if (tok_.kind == Tok::kComma) {
        if (auto s = Advance(); !s) return std::unexpected(s.error());
      }
    }
    return out;
  }

  // At "{": the body and the closing "}".
  Result<Value::Map> Object() {
    // Entered before advancing, so that a nesting error names the line of the "{".
    if (auto s = Enter(1); !s) return std::unexpected(s.error());
    if (auto s = Advance(); !s) return std::unexpected(s.error());
    auto body = Body(Tok::kRBrace);
    if (!body) return body;
    Leave(1);
    if (auto s = Advance(); !s) return std::unexpected(s.error());
    return body;
  }

  // Starts on the value's first token and leaves tok_ on the one after it. Whatever is needed from
  // tok_ must be used before Advance overwrites it.
  Result<Value> ParseValue() {
    switch (tok_.kind) {
      case Tok::kString: {
        Value v(tok_.text);
        if (auto s = Advance(); !s) return std::unexpected(s.error());
        return v;
      }
      case Tok::kNumber: {
        auto v = Number(tok_.text);
        if (!v) return v;
        if (auto s = Advance(); !s) return std::unexpected(s.error());
        return v;
      }
      case Tok::kIdent: {
        // A default Value stands for null, so that word needs no assignment. Other bare words are
        // refused; strings need quotes or a heredoc.
        Value v;
        if (tok_.text == "true") {
          v = Value(true);
        } else if (tok_.text == "false") {
          v = Value(false);
        } else if (tok_.text != "null") {
          return std::unexpected(Errorf("hcl: line %d: unknown value %q", tok_.line, tok_.text));
        }
        if (auto s = Advance(); !s) return std::unexpected(s.error());
        return v;
      }
      case Tok::kLBrace: {
        auto m = Object();
        if (!m) return std::unexpected(m.error());
        return Value(std::move(*m));
      }
      case Tok::kLBrack: {
        if (auto s = Enter(1); !s) return std::unexpected(s.error());
        if (auto s = Advance(); !s) return std::unexpected(s.error());
        Value::List out;
        while (tok_.kind != Tok::kRBrack) {
          auto e = ParseValue();
          if (!e) return e;
          out.push_back(std::move(*e));
          // A comma before "]" is accepted, as the loop then sees the bracket and ends: [1, 2,]
          // has two elements. [,] fails, because ParseValue finds no value.
          if (tok_.kind == Tok::kComma) {
            if (auto s = Advance(); !s) return std::unexpected(s.error());
          } else if (tok_.kind != Tok::kRBrack) {
            return std::unexpected(Unexpected("\",\" or \"]\""));
          }
        }
        if (auto s = Advance(); !s) return std::unexpected(s.error());
        Leave(1);
        return Value(std::move(out));
      }
      default:
        return std::unexpected(Unexpected("a value"));
    }
  }

  Result<Value> Number(const std::string& text) const {
    std::string_view s = text;
    // A point or exponent makes a float even when the number is whole, so 1.0 does not become an
    // integer. Hex is exempt because "e" is a digit there, as in 0x1e.
    bool is_float = s.find_first_of(".eE") != std::string_view::npos &&
                    !(s.starts_with("0x") || s.starts_with("-0x"));
    if (!is_float) {
      // Integer text that ParseIntText refuses is not an error yet; it gets a second try as a
      // float.
      if (auto i = ParseIntText(s)) return Value(*i);
    }
    if (auto f = ParseFloatText(s)) return Value(*f);
    return std::unexpected(Errorf("hcl: line %d: bad number %q", tok_.line, text));
  }

  Lexer lex_;
  Token tok_;
  size_t depth_ = 0;
};

// Follows the identifier rule of Lexer::Next, and the two must change together. A key such as 8080
// would be read as a number, so it needs quotes. The words true, false and null are quoted too,
// though Body takes them bare.
bool IsBareKey(std::string_view k) {
  if (k.empty() || k == "true" || k == "false" || k == "null") return false;
  if (!std::isalpha(static_cast<unsigned char>(k[0])) && k[0] != '_') return false;
  for (char c : k) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

// Writes only escapes that Lexer::String understands. A raw line break must be escaped, since the
// reader would take it for an unterminated string.
std::string QuoteHcl(std::string_view s) {
  std::string out = "\"";
  size_t pos = 0;
  while (pos < s.size()) {
    size_t start = pos;
    // Moves pos past the character, so start to pos spans its source bytes. Those bytes are copied
    // below rather than encoded anew from r.
    char32_t r = DecodeRune(s, pos);
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (r < 0x20 || r == 0x7f) {
          out += Sprintf("\\u%04x", static_cast<int>(r));
        } else {
          out.append(s.substr(start, pos - start));
        }
    }
  }
  return out + "\"";
}

std::string Key(std::string_view k) { return IsBareKey(k) ? std::string(k) : QuoteHcl(k); }

// Gives the value on one line, for the right side of "=" and inside lists. A failure in a nested
// element fails the whole value.
Result<std::string> Inline(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return std::string("null");
    case Value::Kind::kBool:
      return std::string(v.AsBool() ? "true" : "false");
    case Value::Kind::kInt:
      return std::to_string(v.AsInt());
    case Value::Kind::kFloat: {
      double f = v.AsFloat();
      // Infinities and NaN are refused before the loop below, where a NaN would never compare
      // equal to itself.
      if (!std::isfinite(f)) return std::unexpected(Errorf("hcl: unsupported value: %v", v));
      char buf[64];
      // The shortest text that reads back to the same number.
      for (int prec = 1; prec <= 17; ++prec) {
        // 17 significant digits are enough for any double, so the last round at the latest gives a
        // text that reads back exactly. 100.0 already stops at one digit, as 1e+02.
        std::snprintf(buf, sizeof buf, "%.*g", prec, f);
        if (std::strtod(buf, nullptr) == f) break;
      }
      std::string s = buf;
      // 3.0 prints as "3", which Parser::Number would read as an integer; the added ".0" keeps it
      // a float. A text with an exponent is a float already.
      if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
      return s;
    }
    case Value::Kind::kString:
      return QuoteHcl(v.AsString());
    case Value::Kind::kList: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v.AsList()) {
        auto s = Inline(e);
        if (!s) return s;
        out += (first ? "" : ", ") + *s;
        first = false;
      }
      return out + "]";
    }
    case Value::Kind::kMap: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, e] : v.AsMap()) {
        auto s = Inline(e);
        if (!s) return s;
        out += (first ? "" : ", ") + Key(k) + " = " + *s;
        first = false;
      }
      return out + "}";
    }
  }
  return std::string();
}

// Maps become blocks, indented two spaces per level, and other values become assignments. Labels
// are not recreated: a "b" { } is written as block b inside block a, which reads back as the same
// maps. On failure out holds the part written so far.
Status WriteBody(const Value::Map& m, int depth, std::string& out) {
  const std::string indent(static_cast<size_t>(depth) * 2, ' ');
  for (const auto& [k, v] : m) {
    if (v.IsMap()) {
      if (v.AsMap().empty()) {
        out += indent + Key(k) + " {}\n";
        continue;
      }
      out += indent + Key(k) + " {\n";
      if (auto s = WriteBody(v.AsMap(), depth + 1, out); !s) return s;
      out += indent + "}\n";
      continue;
    }
    // Maps inside a list come through here and are written in braces on one line, since blocks
    // can't stand in a list.
    auto s = Inline(v);
    if (!s) return std::unexpected(s.error());
    out += indent + Key(k) + " = " + *s + "\n";
  }
  return OkStatus();
}

}  // namespace

Result<Value::Map> ReadHcl(std::string_view text) { return Parser(text).Document(); }

Result<std::string> WriteHcl(const Value::Map& m) {
  std::string out;
  // The partial text is dropped on failure, so a caller gets the whole document or an error.
  if (auto s = WriteBody(m, 0, out); !s) return std::unexpected(s.error());
  return out;
}

}  // namespace nuvra::ormel
