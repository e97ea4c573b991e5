// Text functions beyond the everyday ones of generic.cc: abbreviation, case
// conversion, wrapping, splitting into a numbered map, checksums and Base32.
#include <algorithm>

#include "base/random.h"
#include "base/unicode.h"
#include "platform/tmplfuncs/internal.h"

namespace nuvra::tmplfuncs::internal {
namespace {

using texttemplate::Args;

// Cuts s to at most maxWidth bytes with "..." marking what is left out;
// offset is where the kept text should start. Widths count bytes, as the
// function's users have always counted them.
std::string Abbreviate(std::string_view s, int64_t offset, int64_t maxWidth) {
  const auto len = static_cast<int64_t>(s.size());
  if (s.empty() || maxWidth < 4) return "";
  if (len <= maxWidth) return std::string(s);
  offset = std::min(offset, len);
  if (len - offset < maxWidth - 3) offset = len - (maxWidth - 3);
  if (offset <= 4) return std::string(s.substr(0, maxWidth - 3)) + "...";
  if (maxWidth < 7) return "";
  if (offset + maxWidth - 3 < len) return "..." + Abbreviate(s.substr(offset), 0, maxWidth - 3);
  return "..." + std::string(s.substr(len - (maxWidth - 3)));
}

// The runes of s with their bytes, so that edits never split one.
struct Rune {
  char32_t r;
  std::string_view bytes;
};

std::vector<Rune> Decode(std::string_view s) {
  std::vector<Rune> out;
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    const char32_t r = DecodeRune(s, i);
    out.push_back({r, s.substr(start, i - start)});
  }
  return out;
}

void Append(std::string& out, const Rune& r, char32_t mapped) {
  if (mapped == r.r) {
    out.append(r.bytes);
  } else {
    AppendRune(out, mapped);
  }
}

// The first rune of every word in lower case.
std::string Untitle(std::string_view s) {
  std::string out;
  bool next = true;
  for (const Rune& r : Decode(s)) {
    if (IsSpace(r.r)) {
      next = true;
      out.append(r.bytes);
    } else if (next) {
      Append(out, r, ToLowerRune(r.r));
      next = false;
    } else {
      out.append(r.bytes);
    }
  }
  return out;
}

// The first rune of every word, as it is.
std::string Initials(std::string_view s) {
  std::string out;
  bool gap = true;
  for (const Rune& r : Decode(s)) {
    if (IsSpace(r.r)) {
      gap = true;
    } else if (gap) {
      out.append(r.bytes);
      gap = false;
    }
  }
  return out;
}

// Upper case to lower and lower case to upper (title case at a word's
// start, which is the same letter for every script the tables know).
std::string SwapCase(std::string_view s) {
  std::string out;
  for (const Rune& r : Decode(s)) {
    if (IsUpperRune(r.r)) {
      Append(out, r, ToLowerRune(r.r));
    } else if (IsLowerRune(r.r)) {
      Append(out, r, ToUpperRune(r.r));
    } else {
      out.append(r.bytes);
    }
  }
  return out;
}

std::string Shuffle(std::string_view s) {
  std::vector<Rune> runes = Decode(s);
  rnd::Shuffle(std::span<Rune>(runes));
  std::string out;
  for (const Rune& r : runes) out.append(r.bytes);
  return out;
}

// Lines of at most width runes, broken at blanks; a blank at a line's start
// is dropped. A word longer than a line stays whole unless longWords.
std::string Wrap(std::string_view s, int64_t width, std::string_view newline, bool longWords) {
  if (s.empty()) return "";
  if (newline.empty()) newline = "\n";
  width = std::max<int64_t>(width, 1);
  const std::vector<Rune> runes = Decode(s);
  const auto n = static_cast<int64_t>(runes.size());
  auto text = [&](int64_t from, int64_t to) {
    std::string t;
    for (int64_t i = from; i < to; ++i) t.append(runes[static_cast<size_t>(i)].bytes);
    return t;
  };
  auto blank = [&](int64_t i) { return runes[static_cast<size_t>(i)].r == ' '; };
  std::string out;
  int64_t offset = 0;
  while (n - offset > width) {
    if (blank(offset)) {
      ++offset;
      continue;
    }
    int64_t at = -1;
    for (int64_t i = offset + width; i >= offset; --i) {
      if (blank(i)) {
        at = i;
        break;
      }
    }
    if (at >= offset) {
      out += text(offset, at);
      out += newline;
      offset = at + 1;
    } else if (longWords) {
      out += text(offset, offset + width);
      out += newline;
      offset += width;
    } else {
      at = -1;
      for (int64_t i = offset + width; i < n; ++i) {
        if (blank(i)) {
          at = i;
          break;
        }
      }
      if (at >= 0) {
        out += text(offset, at);
        out += newline;
        offset = at + 1;
      } else {
        out += text(offset, n);
        offset = n;
      }
    }
    if (out.size() > kMaxBuilt) return out;
  }
  return out + text(offset, n);
}

// ---- snake, kebab and camel case ----

bool IsConnector(char32_t r) { return r == '-' || r == '_' || IsSpace(r); }

// A letter of an alphabet: letters other than the Han ideographs, which have
// no case and no word boundaries to find.
bool IsAlphabet(char32_t r) {
  if (!IsLetterRune(r)) return false;
  return !((r >= 0x3400 && r <= 0x4DBF) || (r >= 0x4E00 && r <= 0x9FFF) ||
           (r >= 0x20000 && r <= 0x2A6DF));
}

enum class WordType { kInvalid, kNumber, kUpperCase, kAlphabet, kConnector, kPunct, kOther };

// The next valid rune at the start of s and the bytes up to its end;
// invalid bytes before it are passed over. prev when none is left.
std::pair<char32_t, size_t> NextValid(std::string_view s, char32_t prev) {
  size_t size = 0;
  while (!s.empty()) {
    size_t w = 0;
    const char32_t r = DecodeRune(s, w);
    size += w;
    if (r != kRuneError) return {r, size};
    s.remove_prefix(w);
  }
  return {prev, size};
}

struct Word {
  WordType type = WordType::kInvalid;
  std::string_view word;
  std::string_view rest;
};

// The next word of s: a run of connectors, of punctuation, of digits, of
// lower-case letters (after at most one upper-case one), of upper-case
// letters (the last of which starts the next word when a lower-case letter
// follows: "HTTPServer" is "HTTP" and "Server"), or of other runes.
Word NextWord(std::string_view str) {
  Word w;
  if (str.empty()) return w;
  std::string_view rest = str;
  auto [r, size] = NextValid(rest, kRuneError);
  size_t offset = size;
  if (r == kRuneError) return {WordType::kInvalid, str.substr(0, offset), str.substr(offset)};
  rest.remove_prefix(size);
  // Takes runes while keep(r) holds.
  auto take = [&](auto keep) {
    while (!rest.empty()) {
      std::tie(r, size) = NextValid(rest, r);
      if (!keep(r)) break;
      offset += size;
      rest.remove_prefix(size);
    }
  };
  auto lower_alphabet = [](char32_t c) { return IsAlphabet(c) && !IsUpperRune(c); };
  if (IsConnector(r)) {
    w.type = WordType::kConnector;
    take(IsConnector);
  } else if (IsPunctRune(r)) {
    w.type = WordType::kPunct;
    take(IsPunctRune);
  } else if (IsUpperRune(r)) {
    w.type = WordType::kUpperCase;
    if (!rest.empty()) {
      std::tie(r, size) = NextValid(rest, r);
      if (IsUpperRune(r)) {
        size_t prev_size = size;
        offset += size;
        rest.remove_prefix(size);
        while (!rest.empty()) {
          std::tie(r, size) = NextValid(rest, r);
          if (!IsUpperRune(r)) break;
          prev_size = size;
          offset += size;
          rest.remove_prefix(size);
        }
        if (!rest.empty() && IsAlphabet(r)) {
          offset -= prev_size;
          rest = str.substr(offset);
        }
      } else if (IsAlphabet(r)) {
        offset += size;
        rest.remove_prefix(size);
        take(lower_alphabet);
      }
    }
  } else if (IsAlphabet(r)) {
    w.type = WordType::kAlphabet;
    take(lower_alphabet);
  } else if (IsNumberRune(r)) {
    w.type = WordType::kNumber;
    take(IsNumberRune);
  } else {
    w.type = WordType::kOther;
    while (!rest.empty()) {
      std::tie(r, size) = NextValid(rest, r);
      if (size == 0 || IsConnector(r) || IsAlphabet(r) || IsNumberRune(r) || IsPunctRune(r)) break;
      offset += size;
      rest.remove_prefix(size);
    }
  }
  w.word = str.substr(0, offset);
  w.rest = rest;
  return w;
}

// Connectors become the connector, upper-case letters lower-case ones;
// other words stay as they are.
void WriteLower(std::string& out, const Word& w, char connector) {
  if (w.type != WordType::kUpperCase && w.type != WordType::kConnector) {
    out.append(w.word);
    return;
  }
  for (const Rune& r : Decode(w.word)) {
    if (IsConnector(r.r)) {
      out += connector;
    } else {
      Append(out, r, IsUpperRune(r.r) ? ToLowerRune(r.r) : r.r);
    }
  }
}

// "FirstName" to "first_name", "HTTPServer" to "http_server", "GO PATH" to
// "go_path", "HTTP2xx" to "http_2xx", "Bld4Floor" to "bld4_floor".
std::string ToLowerWords(std::string_view s, char connector) {
  if (s.empty()) return "";
  std::string out;
  Word w = NextWord(s);
  auto joins = [](WordType t) {
    return t != WordType::kInvalid && t != WordType::kPunct && t != WordType::kConnector;
  };
  while (!w.rest.empty()) {
    if (w.type != WordType::kConnector) WriteLower(out, w, connector);
    const Word prev = w;
    w = NextWord(w.rest);
    switch (prev.type) {
      case WordType::kNumber:
        while (w.type == WordType::kAlphabet || w.type == WordType::kNumber) {
          WriteLower(out, w, connector);
          w = NextWord(w.rest);
        }
        if (joins(w.type)) out += connector;
        break;
      case WordType::kConnector:
        WriteLower(out, prev, connector);
        break;
      case WordType::kPunct:
        break;
      default: {
        if (w.type != WordType::kNumber) {
          if (w.type != WordType::kConnector && w.type != WordType::kPunct) out += connector;
          break;
        }
        if (w.rest.empty()) break;
        const Word number = w;
        w = NextWord(w.rest);
        // A number between words belongs to the word before it ...
        if (w.type != WordType::kAlphabet) {
          WriteLower(out, {WordType::kNumber, number.word, {}}, connector);
          if (w.type != WordType::kConnector && w.type != WordType::kPunct) out += connector;
          break;
        }
        // ... unless lower-case letters follow it.
        out += connector;
        WriteLower(out, {WordType::kNumber, number.word, {}}, connector);
        while (w.type == WordType::kAlphabet || w.type == WordType::kNumber) {
          WriteLower(out, w, connector);
          w = NextWord(w.rest);
        }
        if (joins(w.type)) out += connector;
      }
    }
  }
  WriteLower(out, w, connector);
  return out;
}

// "some_words" and "some words" to "SomeWords", "GOLANG_IS_GREAT" to
// "GolangIsGreat", "_complex__case_" to "_Complex_Case_".
std::string ToPascal(std::string_view s) {
  const std::vector<Rune> runes = Decode(s);
  std::string out;
  size_t i = 0;
  // Leading connectors stay.
  while (i < runes.size() && IsConnector(runes[i].r)) out.append(runes[i++].bytes);
  if (i == runes.size()) return out;
  bool first_upper = IsUpperRune(runes[i].r);
  char32_t r0 = ToUpperRune(runes[i].r);
  for (++i; i < runes.size(); ++i) {
    const char32_t r1 = r0;
    r0 = runes[i].r;
    if (IsConnector(r0) && IsConnector(r1)) {
      AppendRune(out, r1);
      continue;
    }
    if (IsConnector(r1)) {
      first_upper = IsUpperRune(r0);
      r0 = ToUpperRune(r0);
    } else {
      // Upper-case runs after a word's first letter turn lower case.
      if (first_upper) {
        if (IsUpperRune(r0)) {
          r0 = ToLowerRune(r0);
        } else {
          first_upper = false;
        }
      }
      AppendRune(out, r1);
    }
  }
  AppendRune(out, r0);
  return out;
}

uint32_t Adler32(std::string_view s) {
  constexpr uint32_t kMod = 65521;
  uint32_t a = 1, b = 0;
  for (unsigned char c : s) {
    a = (a + c) % kMod;
    b = (b + a) % kMod;
  }
  return b << 16 | a;
}

}  // namespace

std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int64_t n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  if (sep.empty()) {
    size_t i = 0;
    while (i < s.size()) {
      if (n > 0 && static_cast<int64_t>(out.size()) == n - 1) {
        out.emplace_back(s.substr(i));
        return out;
      }
      const size_t start = i;
      DecodeRune(s, i);
      out.emplace_back(s.substr(start, i - start));
    }
    return out;
  }
  size_t pos = 0;
  while (n < 0 || static_cast<int64_t>(out.size()) < n - 1) {
    const size_t f = s.find(sep, pos);
    if (f == std::string_view::npos) break;
    out.emplace_back(s.substr(pos, f - pos));
    pos = f + sep.size();
  }
  out.emplace_back(s.substr(pos));
  return out;
}

void AddText(texttemplate::FuncMap& f) {
  f["hello"] = Fixed([](Args) -> Result<Value> { return std::string("Hello!"); }, 0);
  f["abbrev"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(width, IntArg(a[0]));
        TRY(s, StringArg(a[1]));
        if (width < 4) return s;
        return Abbreviate(s, 0, width);
      },
      2);
  f["abbrevboth"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(left, IntArg(a[0]));
        TRY(right, IntArg(a[1]));
        TRY(s, StringArg(a[2]));
        if (right < 4 || (left > 0 && right < 7)) return s;
        return Abbreviate(s, left, right);
      },
      3);
  f["untitle"] = Strings(1, [](auto& s) { return Untitle(s[0]); });
  f["initials"] = Strings(1, [](auto& s) { return Initials(s[0]); });
  f["swapcase"] = Strings(1, [](auto& s) { return SwapCase(s[0]); });
  f["shuffle"] = Strings(1, [](auto& s) { return Shuffle(s[0]); });
  f["snakecase"] = Strings(1, [](auto& s) { return ToLowerWords(s[0], '_'); });
  f["kebabcase"] = Strings(1, [](auto& s) { return ToLowerWords(s[0], '-'); });
  f["camelcase"] = Strings(1, [](auto& s) { return ToPascal(s[0]); });
  f["wrap"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(width, IntArg(a[0]));
        TRY(s, StringArg(a[1]));
        return Wrap(s, width, "", false);
      },
      2);
  f["wrapWith"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(width, IntArg(a[0]));
        TRY(sep, StringArg(a[1]));
        TRY(s, StringArg(a[2]));
        if (!sep.empty() &&
            s.size() / static_cast<size_t>(std::max<int64_t>(width, 1)) > kMaxBuilt / sep.size()) {
          return std::unexpected(Error("result too large"));
        }
        return Wrap(s, width, sep, true);
      },
      3);
  f["splitn"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(sep, StringArg(a[0]));
        TRY(n, IntArg(a[1]));
        TRY(s, StringArg(a[2]));
        Value::Map m;
        const auto parts = SplitN(s, sep, n);
        for (size_t i = 0; i < parts.size(); ++i) m["_" + std::to_string(i)] = parts[i];
        return Value(std::move(m));
      },
      3);
  f["adler32sum"] = Strings(1, [](auto& s) { return std::to_string(Adler32(s[0])); });
  f["b32enc"] = Strings(1, [](auto& s) { return Base32Encode(s[0]); });
  f["b32dec"] = Strings(1, [](auto& s) {
    auto d = Base32Decode(s[0]);
    // A text that is no Base32 gives the decoder's complaint, not a failure.
    return d ? *d : d.error().text();
  });
}

}  // namespace nuvra::tmplfuncs::internal
