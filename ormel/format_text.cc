// The line-oriented formats: INI, dotenv and properties.

#include <set>

#include "base/format.h"
#include "base/unicode.h"
#include "ormel/formats.h"

namespace nuvra::ormel {
namespace {

// Lines without their terminators ("\n", "\r\n").
std::vector<std::string_view> SplitLines(std::string_view text) {
  // The views point into text, so the caller's buffer must outlive them. A final newline adds no
  // empty line: for "a\n", start becomes 2, nothing is left to push and the result is just "a".
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      if (start < text.size()) out.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    start = nl + 1;
  }
  // A last line with no "\n" leaves through the break above, before its "\r" could be stripped.
  if (!out.empty() && out.back().ends_with('\r')) out.back().remove_suffix(1);
  return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimLeftBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

// The position of a comment marker that starts a comment inside an unquoted
// value: at the start or after a blank.
size_t InlineComment(std::string_view s, std::string_view markers) {
  // For "a#b #c" with marker "#" this returns 4: the "#" at 1 follows a letter and stays part of
  // the value.
  for (size_t i = 0; i < s.size(); ++i) {
    if (markers.find(s[i]) != std::string_view::npos && (i == 0 || IsBlank(s[i - 1]))) return i;
  }
  return std::string_view::npos;
}

bool HasEdgeSpace(std::string_view s) {
  // The cast keeps bytes above 0x7f from turning negative where char is signed.
  return !s.empty() && (IsSpace(static_cast<unsigned char>(s.front())) ||
                        IsSpace(static_cast<unsigned char>(s.back())));
}

}  // namespace

// --- INI ---

Result<Value::Map> ReadIni(std::string_view text) {
  // Keys go into one flat map as "section.key", and i is shared with the value parsing below,
  // which moves it past the lines a value takes up.
  std::vector<std::string_view> lines = SplitLines(text);
  Value::Map out;
  // Keys before the first header land here, so "t = 1" at the top is stored as "DEFAULT.t".
  std::string section = "DEFAULT";
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t lineno = i + 1;
    std::string_view line = TrimBlanks(lines[i]);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      if (close == std::string_view::npos) {
        return std::unexpected(Errorf("ini: line %d: unclosed section header", lineno));
      }
      // For "[ a ]", close is 4, so the three characters " a " are cut out and trimmed to "a".
      section = TrimBlanks(line.substr(1, close - 1));
      if (section.empty())
        return std::unexpected(Errorf("ini: line %d: empty section name", lineno));
      continue;
    }
    std::string key;
    std::string_view rest;
    if (line[0] == '"') {
      size_t close = line.find('"', 1);
      if (close == std::string_view::npos) {
        return std::unexpected(Errorf("ini: line %d: unclosed quoted key", lineno));
      }
      // A quoted key is taken as it stands, with no trimming and no escapes, so it can hold "=",
      // ":" or edge blanks.
      key = line.substr(1, close - 1);
      rest = TrimLeftBlanks(line.substr(close + 1));
      if (rest.empty() || (rest[0] != '=' && rest[0] != ':')) {
        return std::unexpected(Errorf("ini: line %d: key-value delimiter not found", lineno));
      }
      rest.remove_prefix(1);
    } else {
      // Whichever delimiter comes first splits the line: "a:b=c" gives key "a" and value "b=c".
      size_t sep = line.find_first_of("=:");
      if (sep == std::string_view::npos) {
        return std::unexpected(Errorf("ini: line %d: key-value delimiter not found", lineno));
      }
      key = TrimBlanks(line.substr(0, sep));
      rest = line.substr(sep + 1);
    }
    if (key.empty()) return std::unexpected(Errorf("ini: line %d: empty key name", lineno));
    rest = TrimLeftBlanks(rest);

    std::string value;
    // This test must come before the one for a single quote character, which would take the first
    // two quotes for an empty value.
    if (rest.starts_with("\"\"\"")) {
      // The raw line keeps the blanks that trimming took off the end.
      std::string_view raw = lines[i];
      std::string_view body = raw.substr(raw.find("\"\"\"") + 3);
      size_t close = body.find("\"\"\"");
      if (close != std::string_view::npos) {
        value = body.substr(0, close);
      } else {
        value = body;
        bool closed = false;
        // Lines inside the value are taken raw, so blanks, comment markers and headers in them are
        // plain text. They are joined with "\n" even where the input had "\r\n". When the loop
        // breaks, i stands on the closing line and the outer loop goes on after it.
        while (++i < lines.size()) {
          size_t c = lines[i].find("\"\"\"");
          value += "\n";
          if (c != std::string_view::npos) {
            value += lines[i].substr(0, c);
            closed = true;
            break;
          }
          value += lines[i];
        }
        if (!closed) {
          // lineno was taken before i moved, so the error points at the line that opened the
          // value.
          return std::unexpected(Errorf("ini: line %d: unclosed \"\"\" value", lineno));
        }
      }
    } else if (!rest.empty() && (rest[0] == '"' || rest[0] == '\'')) {
      // The value ends at the next quote of the same kind, with no escapes, so single quotes can
      // enclose double ones and the other way round.
      size_t close = rest.find(rest[0], 1);
      if (close == std::string_view::npos) {
        return std::unexpected(Errorf("ini: line %d: unclosed quoted value", lineno));
      }
      value = rest.substr(1, close - 1);
    } else {
      std::string joined(rest);
      // Lines "k = a\", "  b\" and "c" give "abc": each backslash is dropped and the next line is
      // joined without its outer blanks. On the last line there is nothing to join, and the
      // backslash stays in the value.
      while (joined.ends_with('\\') && i + 1 < lines.size()) {
        joined.pop_back();
        joined += TrimBlanks(lines[++i]);
      }
      std::string_view v = joined;
      // The comment is cut after joining, so a marker in one line also drops whatever the
      // following continuation lines added.
      if (size_t c = InlineComment(v, ";#"); c != std::string_view::npos) v = v.substr(0, c);
      value = TrimBlanks(v);
    }
    // A repeated key takes the last value, and a section opened twice adds to the same set of
    // keys.
    out[section + "." + key] = Value(std::move(value));
  }
  return out;
}

namespace {

Result<std::string> IniKey(std::string_view name) {
  // The reader refuses an empty key name, quoted or not.
  if (name.empty() || name.find_first_of("\"\n\r") != std::string_view::npos) {
    return std::unexpected(Errorf("ini: key %q cannot be written", name));
  }
  // Unquoted, such a name would be trimmed, split at its own delimiter, or taken for a header or
  // comment. The index 0 is valid because empty names have been refused above.
  const bool quote = HasEdgeSpace(name) ||
                     name.find_first_of("=:") != std::string_view::npos || name[0] == '[' ||
                     name[0] == ';' || name[0] == '#';
  if (!quote) return std::string(name);
  return "\"" + std::string(name) + "\"";
}

Result<std::string> IniValue(std::string_view v) {
  // SplitLines strips a "\r" that stands before a line break, so such a value could come back
  // changed.
  if (v.find('\r') != std::string_view::npos) {
    return std::unexpected(Error("ini: a value with a carriage return cannot be written"));
  }
  const bool multiline = v.find('\n') != std::string_view::npos;
  // Each condition matches something ReadIni does to bare text: trimming, cutting comments,
  // opening a quote, or joining the next line after a backslash. Markers are quoted even inside a
  // word, where the reader would keep them.
  const bool quote = multiline || HasEdgeSpace(v) ||
                     v.find_first_of("#;") != std::string_view::npos || v.starts_with('"') ||
                     v.starts_with('\'') || v.ends_with('\\');
  if (!quote) return std::string(v);
  // The plainest form that can hold the value wins. A value with "#" and no quotes gets double
  // quotes, one that also has double quotes gets single ones, and one with both kinds or a line
  // break gets the triple form.
  if (!multiline && v.find('"') == std::string_view::npos) return "\"" + std::string(v) + "\"";
  if (!multiline && v.find('\'') == std::string_view::npos) return "'" + std::string(v) + "'";
  // A final quote would run into the closing three: the reader would stop one character early and
  // lose it.
  if (v.find("\"\"\"") == std::string_view::npos && !v.ends_with('"')) {
    return "\"\"\"" + std::string(v) + "\"\"\"";
  }
  return std::unexpected(Error("ini: a value holding \"\"\" cannot be written"));
}

}  // namespace

// Entries are first grouped by section, then written, since the keys of one section may be
// scattered through the input while its header is written once.
Result<std::string> WriteIni(const std::vector<IniEntry>& entries) {
  // The unnamed section comes first, without a header; the others in the
  // order of their first key.
  std::vector<std::string> order = {""};
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> sections;
  // The key each entry reads back as: two entries that would read back as
  // one key ("t", "default.t" and "DEFAULT.t") would lose a value.
  std::map<std::string, std::string_view> readBack;
  for (const auto& e : entries) {
    // The last dot splits the key, so "a.b.c" becomes name "c" in section "a.b". ReadIni joins the
    // two with a dot again, which gives back the same flat key.
    size_t dot = e.key.rfind('.');
    std::string section = dot == std::string::npos ? "" : e.key.substr(0, dot);
    std::string name = dot == std::string::npos ? e.key : e.key.substr(dot + 1);
    if (section == "default") section.clear();
    const std::string back = (section.empty() ? std::string("DEFAULT") : section) + "." + name;
    // The map holds views of the keys in entries, which outlive it. The earlier key is kept so
    // that the error can name both.
    if (auto [it, added] = readBack.emplace(back, e.key); !added) {
      return std::unexpected(
          Errorf("ini: keys %q and %q would read back as one", std::string(it->second), e.key));
    }
    // This must run before the next line, whose operator[] creates the section.
    if (!sections.contains(section) && !section.empty()) order.push_back(section);
    sections[section].emplace_back(std::move(name), e.value);
  }
  std::string out;
  for (const auto& section : order) {
    auto it = sections.find(section);
    // The unnamed section is in order from the start, even when no entry belongs to it.
    if (it == sections.end()) continue;
    if (!section.empty()) {
      // The reader trims a section name; one with blanks at its edges would
      // read back as another section.
      if (section.find_first_of("]\n\r") != std::string::npos || HasEdgeSpace(section)) {
        return std::unexpected(Errorf("ini: section %q cannot be written", section));
      }
      // A blank line separates sections, but none is put at the top of the output.
      if (!out.empty()) out += "\n";
      out += "[" + section + "]\n";
    }
    for (const auto& [name, value] : it->second) {
      auto k = IniKey(name);
      if (!k) return std::unexpected(k.error());
      auto v = IniValue(value);
      if (!v) return std::unexpected(v.error());
      out += *k + " = " + *v + "\n";
    }
  }
  return out;
}

// --- dotenv ---

namespace {

bool IsEnvNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// What may follow a closing quote: blanks and a comment.
bool OnlyCommentLeft(std::string_view s) {
  // A "#" right after the closing quote counts as a comment here, with no blank needed, unlike in
  // an unquoted value.
  s = TrimBlanks(s);
  return s.empty() || s[0] == '#';
}

}  // namespace

// Single-quoted values are literal and end on their own line, double-quoted ones have escapes and
// may span lines, and bare ones end at a comment. Each branch leaves in rest what follows the
// value, for the check near the end of the loop.
Result<Value::Map> ReadDotenv(std::string_view text) {
  std::vector<std::string_view> lines = SplitLines(text);
  Value::Map out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t lineno = i + 1;
    std::string_view line = TrimBlanks(lines[i]);
    if (line.empty() || line[0] == '#') continue;
    if (line.starts_with("export ")) line = TrimLeftBlanks(line.substr(7));
    // The first "=" splits the line, so the value may hold more of them: "A=b=c" gives "b=c".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return std::unexpected(Errorf("dotenv: line %d: no \"=\" in the assignment", lineno));
    }
    std::string_view name = TrimBlanks(line.substr(0, eq));
    if (name.empty())
      return std::unexpected(Errorf("dotenv: line %d: empty variable name", lineno));
    for (char c : name) {
      if (!IsEnvNameChar(c)) {
        return std::unexpected(Errorf("dotenv: line %d: invalid variable name %q", lineno, name));
      }
    }
    std::string_view rest = TrimLeftBlanks(line.substr(eq + 1));
    std::string value;
    if (rest.starts_with('\'')) {
      size_t close = rest.find('\'', 1);
      if (close == std::string_view::npos) {
        return std::unexpected(Errorf("dotenv: line %d: unterminated quoted value", lineno));
      }
      value = rest.substr(1, close - 1);
      rest = rest.substr(close + 1);
    } else if (rest.starts_with('"')) {
      // A double-quoted value may go on over the following lines.
      rest.remove_prefix(1);
      // The inner loop consumes one physical line at a time. Without a closing quote, a "\n" is
      // added and the next raw line is read, so its leading blanks are kept.
      bool closed = false;
      while (!closed) {
        size_t k = 0;
        for (; k < rest.size(); ++k) {
          char c = rest[k];
          if (c == '"') {
            closed = true;
            break;
          }
          // A backslash at the end of a line has nothing to escape and is kept; the line break
          // after it is still added.
          if (c != '\\' || k + 1 == rest.size()) {
            value += c;
            continue;
          }
          char e = rest[++k];
          switch (e) {
            case 'n':
              value += '\n';
              break;
            case 'r':
              value += '\r';
              break;
            case 't':
              value += '\t';
              break;
            case '\\':
            case '"':
            case '$':
              value += e;
              break;
            // An unknown escape keeps its backslash, so "\d" stays two characters.
            default:
              value += '\\';
              value += e;
          }
        }
        if (closed) {
          // k stands on the closing quote, so rest becomes the text after it.
          rest = rest.substr(k + 1);
          break;
        }
        if (++i >= lines.size()) {
          return std::unexpected(Errorf("dotenv: line %d: unterminated quoted value", lineno));
        }
        value += '\n';
        rest = lines[i];
      }
    } else {
      size_t c = InlineComment(rest, "#");
      value = TrimBlanks(c == std::string_view::npos ? rest : rest.substr(0, c));
      // The comment has been cut already, so an empty rest lets the check below pass.
      rest = {};
    }
    if (!OnlyCommentLeft(rest)) {
      return std::unexpected(Errorf("dotenv: line %d: text after the quoted value", lineno));
    }
    out[std::string(name)] = Value(std::move(value));
  }
  return out;
}

// Names are written as given, so they must consist of characters IsEnvNameChar accepts for
// ReadDotenv to take them back.
std::string WriteDotenv(const std::vector<DotenvEntry>& entries) {
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& v = entries[i].value;
    // The newline goes between entries, so the output does not end with one of its own.
    if (i > 0) out += "\n";
    out += entries[i].name + "=";
    // Bare values are written without escaping because ReadDotenv decodes escapes only inside
    // double quotes. A value such as a\nb with a literal backslash therefore needs no quotes.
    const bool quote = HasEdgeSpace(v) || v.find_first_of("\n\r#") != std::string::npos ||
                       v.starts_with('"') || v.starts_with('\'');
    if (!quote) {
      out += v;
      continue;
    }
    out += '"';
    for (char c : v) {
      switch (c) {
        // Inside quotes the reader would decode a single backslash together with the character
        // after it, so it has to be doubled.
        case '\\':
          out += "\\\\";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          out += c;
      }
    }
    out += '"';
  }
  return out;
}

// --- properties ---

namespace {

bool IsPropBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

// Decodes one escape at s[i] (the character after "\"), advancing i past it.
void Unescape(std::string_view s, size_t& i, std::string& out) {
  // The caller must make sure that i is below s.size(), as no check is made here.
  char c = s[i++];
  switch (c) {
    case 't':
      out += '\t';
      return;
    case 'n':
      out += '\n';
      return;
    case 'r':
      out += '\r';
      return;
    case 'f':
      out += '\f';
      return;
    case 'u': {
      if (i + 4 <= s.size()) {
        uint32_t r = 0;
        bool ok = true;
        for (size_t k = 0; k < 4 && ok; ++k) {
          char h = s[i + k];
          r <<= 4;
          if (h >= '0' && h <= '9') {
            r |= static_cast<uint32_t>(h - '0');
          } else if (h >= 'a' && h <= 'f') {
            r |= static_cast<uint32_t>(h - 'a' + 10);
          } else if (h >= 'A' && h <= 'F') {
            r |= static_cast<uint32_t>(h - 'A' + 10);
          } else {
            ok = false;
          }
        }
        if (ok) {
          AppendRune(out, static_cast<char32_t>(r));
          i += 4;
          return;
        }
      }
      out += 'u';
      return;
    }
    default:
      out += c;
  }
}

struct RawEntry {
  // The value with its escapes still in place, so that Expander can tell "\${" from a real
  // reference.
  std::string raw;
  std::vector<std::string> comments;
};

// Resolves "${key}" references depth first, keeping each finished value. After an error active_
// still holds the unfinished keys, so the object should not be used again; Load returns at once in
// that case.
class Expander {
 public:
  explicit Expander(const std::map<std::string, RawEntry, std::less<>>& raw) : raw_(raw) {}

  Result<std::string> Expand(const std::string& key) {
    if (auto it = done_.find(key); it != done_.end()) return it->second;
    // With a=${b} and b=${a}, expanding "a" enters "b", which asks for "a" while it is still
    // active, and the cycle ends in an error instead of endless recursion.
    if (active_.contains(key))
      return std::unexpected(Errorf("properties: circular reference to %q", key));
    auto it = raw_.find(key);
    if (it == raw_.end()) return std::unexpected(Errorf("properties: unknown property %q", key));
    active_.insert(key);
    const std::string& s = it->second.raw;
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
      // Escapes are decoded before references are looked for, so the "$" of "\${x}" is consumed
      // here and the text stays literal.
      if (s[i] == '\\' && i + 1 < s.size()) {
        ++i;
        Unescape(s, i, out);
        continue;
      }
      if (s[i] == '\\') {
        ++i;
        continue;
      }
      if (s.compare(i, 2, "${") == 0) {
        size_t close = s.find('}', i + 2);
        if (close == std::string::npos) {
          return std::unexpected(Errorf("properties: unclosed reference in %q", key));
        }
        auto ref = Expand(s.substr(i + 2, close - i - 2));
        if (!ref) return ref;
        // The text of the reference is already expanded and is not scanned again, so a literal
        // "${" that came from an escape in it stays literal.
        out += *ref;
        i = close + 1;
        continue;
      }
      out += s[i++];
    }
    active_.erase(key);
    done_[key] = out;
    return out;
  }

 private:
  // Held by reference: the map must outlive the Expander, and its raw strings must not change
  // while keys are being expanded.
  const std::map<std::string, RawEntry, std::less<>>& raw_;
  std::set<std::string> active_;
  std::map<std::string, std::string> done_;
};

// Escapes what Load would otherwise interpret. A key needs more of it than a value, because its
// first bare blank, "=" or ":" ends it.
void EscapeInto(std::string& out, std::string_view s, bool isKey) {
  size_t pos = 0;
  bool first = true;
  while (pos < s.size()) {
    size_t start = pos;
    char32_t r = DecodeRune(s, pos);
    switch (r) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\f':
        out += "\\f";
        break;
      case ' ':
        // Load skips blanks before a value but keeps later ones, so in a value only a leading
        // space needs the backslash.
        out += (isKey || first) ? "\\ " : " ";
        break;
      case '=':
      case ':':
        if (isKey) out += '\\';
        out += static_cast<char>(r);
        break;
      case '#':
      case '!':
        if (first) out += '\\';
        out += static_cast<char>(r);
        break;
      case '$':
        // pos is already past the "$", so this looks at the next character. Only "${" would be
        // read as a reference; "$5" goes out unchanged.
        out += s.substr(pos).starts_with('{') ? "\\$" : "$";
        break;
      default:
        if (r < 0x20 || r == 0x7f) {
          out += Sprintf("\\u%04x", static_cast<int>(r));
        } else {
          // The original bytes are copied, not the decoded rune encoded again.
          out.append(s.substr(start, pos - start));
        }
    }
    first = false;
  }
}

}  // namespace

// All lines are read into raw first and expanded afterwards, so a value may refer to a key defined
// further down.
Result<Properties> Properties::Load(std::string_view text) {
  std::vector<std::string_view> lines = SplitLines(text);
  std::map<std::string, RawEntry, std::less<>> raw;
  std::vector<std::string> order;
  std::vector<std::string> comments;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    while (!line.empty() && IsPropBlank(line.front())) line.remove_prefix(1);
    // A blank line does not drop the comments collected so far; they still go to the next key.
    if (line.empty()) continue;
    if (line[0] == '#' || line[0] == '!') {
      comments.emplace_back(TrimLeftBlanks(line.substr(1)));
      continue;
    }
    std::string logical(line);
    // Two backslashes at the end are one escaped backslash and end the line there. With one or
    // three, the last is unpaired and continues it.
    auto odd_backslashes = [](const std::string& s) {
      size_t n = 0;
      for (auto it = s.rbegin(); it != s.rend() && *it == '\\'; ++it) ++n;
      return n % 2 == 1;
    };
    while (odd_backslashes(logical)) {
      logical.pop_back();
      // With no line left to join, the final backslash is simply dropped.
      if (i + 1 >= lines.size()) break;
      std::string_view next = lines[++i];
      while (!next.empty() && IsPropBlank(next.front())) next.remove_prefix(1);
      // The joined line is not tested for comment markers, so one starting with "#" is part of the
      // value.
      logical += next;
    }
    std::string key;
    size_t k = 0;
    while (k < logical.size()) {
      char c = logical[k];
      if (c == '=' || c == ':' || IsPropBlank(c)) break;
      ++k;
      // k is already past the backslash, as Unescape expects. An escaped separator is consumed
      // there and does not end the key.
      if (c == '\\' && k < logical.size()) {
        Unescape(logical, k, key);
      } else {
        key += c;
      }
    }
    while (k < logical.size() && IsPropBlank(logical[k])) ++k;
    // At most one "=" or ":" is skipped, with blanks around it: "a b" gives value "b", "a = = b"
    // gives "= b", and a lone "a" gives an empty value.
    if (k < logical.size() && (logical[k] == '=' || logical[k] == ':')) ++k;
    while (k < logical.size() && IsPropBlank(logical[k])) ++k;
    // A repeated key keeps the place of its first occurrence but takes the last value.
    if (!raw.contains(key)) order.push_back(key);
    RawEntry& e = raw[key];
    e.raw = logical.substr(k);
    // A key given again keeps its comments unless new ones precede it.
    if (!comments.empty()) e.comments = std::move(comments);
    // A moved-from vector has no guaranteed contents, so it is emptied before the next key
    // collects its comments.
    comments.clear();
  }
  Properties p;
  Expander ex(raw);
  for (const auto& key : order) {
    auto v = ex.Expand(key);
    if (!v) return std::unexpected(v.error());
    p.keys_.push_back(key);
    // Only the comments are moved out of raw; the value text stays, as later keys may still refer
    // to this one.
    p.entries_[key] = Entry{std::move(*v), std::move(raw[key].comments)};
  }
  return p;
}

std::string Properties::Get(std::string_view key) const {
  auto it = entries_.find(key);
  // A missing key and an empty value look the same here; Has tells them apart.
  return it == entries_.end() ? std::string() : it->second.value;
}

bool Properties::Has(std::string_view key) const { return entries_.contains(key); }

// The value is taken literally, without expanding references, and Write escapes any "${" in it. An
// existing key keeps its position and comments, while a new one goes to the end. keys_ and
// entries_ must change together, because Write looks up each listed key with at(), which throws if
// it is missing.
void Properties::Set(std::string_view key, std::string_view value) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    keys_.emplace_back(key);
    entries_[std::string(key)] = Entry{std::string(value), {}};
    return;
  }
  it->second.value = value;
}

std::string Properties::Write() const {
  std::string out;
  for (const auto& key : keys_) {
    const Entry& e = entries_.at(key);
    for (const auto& c : e.comments) {
      size_t start = 0;
      // A comment with line breaks becomes several "#" lines, as its later lines would otherwise
      // be read as entries. On the last part nl is npos, and substr cuts the oversized length to
      // what is left.
      while (true) {
        size_t nl = c.find('\n', start);
        std::string_view part = std::string_view(c).substr(start, nl - start);
        out += part.empty() ? "#\n" : "# " + std::string(part) + "\n";
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
    }
    EscapeInto(out, key, true);
    out += " = ";
    // The stored value is already expanded, so a reference from the loaded text is written as its
    // result.
    EscapeInto(out, e.value, false);
    out += "\n";
  }
  return out;
}

}  // namespace nuvra::ormel
