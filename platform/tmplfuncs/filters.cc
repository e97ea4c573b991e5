/*
 * Builds the map of template filters that change texts, count, format numbers and pick from lists.
 * Apart from default, which sets up its own Function, the entries go through one wrapper: a lambda
 * returns an optional value, and a missing one becomes the empty text. Where a filter has
 * settings, they come first and the filtered value last. Lengths, padding, truncation and slices
 * count runes, so a multi-byte character is not split.
 */
#include <re2/re2.h>

#include <cmath>
#include <cstdio>

#include "base/random.h"
#include "base/unicode.h"
#include "platform/tmplfuncs/internal.h"
#include "platform/tmplfuncs/tmplfuncs.h"

namespace nuvra::tmplfuncs {
namespace {

using internal::Runes;
using texttemplate::Args;
using texttemplate::Function;

// A filter never fails the rendering: whatever it cannot work with gives the
// empty text.
template <class F>
Function Filter(int n, F f) {
  return Function(
      [f](Args a) -> Result<Value> {
        std::optional<Value> v = f(a);
        return v ? std::move(*v) : Value("");
      },
      n, false);
}

std::optional<std::string> Str(const Value& v) {
  if (!v.IsString()) return std::nullopt;
  return v.AsString();
}
std::optional<int64_t> Int(const Value& v) {
  if (v.IsInt()) return v.AsInt();
  return std::nullopt;
}

std::string JoinRunes(const std::vector<std::string>& r, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) out += r[i];
  return out;
}

// The length filters count: runes of a text, elements of a list or map.
int64_t Length(const Value& v) {
  if (v.IsString()) return static_cast<int64_t>(RuneCount(v.AsString()));
  if (v.IsList() || v.IsMap()) return static_cast<int64_t>(v.size());
  return 0;
}

// n must not be negative, as the cast would turn -1 into a huge size. The callers take n from
// Padding, which gives 0 or more.
std::string Spaces(int64_t n) { return std::string(static_cast<size_t>(n), ' '); }

// Padding is bounded like every text the functions build.
constexpr int64_t kMaxPad = 1 << 20;

// The blanks that bring s to width runes; 0 or less when it is that wide
// already, also for a negative width, which must not overflow.
int64_t Padding(int64_t width, std::string_view s) {
  const auto len = static_cast<int64_t>(RuneCount(s));
  return width <= len ? 0 : width - len;
}

std::string FileSize(double size) {
  auto fmt = [](double v, const char* unit) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f %s", v, unit);
    std::string s(buf);
    // "1.0 KB" reads "1 KB".
    for (size_t p; (p = s.find(".0")) != std::string::npos;) s.erase(p, 2);
    return s;
  };
  constexpr double kKB = 1 << 10, kMB = 1 << 20, kGB = 1 << 30;
  constexpr double kTB = 1099511627776.0, kPB = 1125899906842624.0;
  // The unit is chosen before rounding: 1536 gives 1.5 KB, while 1048575 is still below kMB and
  // reads 1024 KB. Negative sizes stay in bytes.
  if (size < kKB) return fmt(size, "bytes");
  if (size < kMB) return fmt(size / kKB, "KB");
  if (size < kGB) return fmt(size / kMB, "MB");
  if (size < kTB) return fmt(size / kGB, "GB");
  if (size < kPB) return fmt(size / kTB, "TB");
  return fmt(size / kPB, "PB");
}

}  // namespace

texttemplate::FuncMap FilterFuncMap() {
  texttemplate::FuncMap f;
  using V = std::optional<Value>;

  f["replace"] = Filter(2, [](Args a) -> V {
    auto s1 = Str(a[0]), s2 = Str(a[1]);
    if (!s1 || !s2) return {};
    // An empty search text would be found at the same place forever, so the loop must not start
    // with one.
    if (s1->empty()) return *s2;
    std::string out;
    size_t pos = 0;
    // Matches do not overlap: taking aa out of aaa leaves a.
    for (size_t p; (p = s2->find(*s1, pos)) != std::string::npos; pos = p + s1->size()) {
      out.append(*s2, pos, p - pos);
    }
    out.append(*s2, pos);
    return out;
  });
  f["findreplace"] = Filter(3, [](Args a) -> V {
    auto from = Str(a[0]), to = Str(a[1]), s = Str(a[2]);
    // With an empty search text, or one of the first two arguments not a text, the third comes
    // back unchanged. If the third is not a text, the result is empty.
    if (!from || !to || !s || from->empty()) return s ? V(*s) : V();
    std::string out;
    size_t pos = 0;
    for (size_t p; (p = s->find(*from, pos)) != std::string::npos; pos = p + from->size()) {
      out.append(*s, pos, p - pos);
      out += *to;
      // A short pattern with a long replacement can multiply the size, so growth is checked after
      // each replacement, and passing 64 MiB gives the empty text.
      if (out.size() > (64u << 20)) return {};
    }
    out.append(*s, pos);
    return out;
  });
  f["title"] = Filter(1, [](Args a) -> V {
    auto s = Str(a[0]);
    return s ? V(internal::Title(*s)) : V();
  });
  // The fallback wins only over false and over empty texts, lists and maps;
  // numbers are kept as they are, zero included.
  f["default"] = Function(
      [](Args a) -> Result<Value> {
        const Value& v = a[1];
        if (v.IsNull() || (v.IsBool() && !v.AsBool()) ||
            ((v.IsString() || v.IsList() || v.IsMap()) && v.size() == 0)) {
          return a[0];
        }
        return v;
      },
      2, false);
  f["length"] = Filter(1, [](Args a) -> V { return Length(a[0]); });
  f["lower"] = Filter(1, [](Args a) -> V {
    auto s = Str(a[0]);
    return s ? V(internal::ToLower(*s)) : V();
  });
  f["upper"] = Filter(1, [](Args a) -> V {
    auto s = Str(a[0]);
    return s ? V(internal::ToUpper(*s)) : V();
  });
  f["truncatechars"] = Filter(2, [](Args a) -> V {
    auto n = Int(a[0]);
    auto s = Str(a[1]);
    if (!n || !s) return {};
    if (*n < 0) return *s;
    const auto r = Runes(*s);
    const int64_t len = static_cast<int64_t>(r.size());
    if (*n >= len) return *s;
    // The three dots count towards n: for n = 5 and a text of 10 runes, 2 runes and the dots
    // remain. An n of 3 or less leaves no room for them, so the text is just cut.
    if (*n > 3 && len > 3) return JoinRunes(r, 0, static_cast<size_t>(*n - 3)) + "...";
    return JoinRunes(r, 0, static_cast<size_t>(*n));
  });
  f["urlencode"] = Filter(1, [](Args a) -> V {
    auto s = Str(a[0]);
    return s ? V(texttemplate::QueryEscape(*s)) : V();
  });
  f["wordcount"] = Filter(1, [](Args a) -> V {
    auto s = Str(a[0]);
    return s ? V(static_cast<int64_t>(Fields(*s).size())) : V();
  });
  f["divisibleby"] = Filter(2, [](Args a) -> V {
    auto d = Int(a[0]), v = Int(a[1]);
    // A bad argument or a zero divisor answers false here, not the empty text.
    if (!d || !v || *d == 0) return false;
    // The smallest int64 % -1 overflows, and -1 divides any integer, so the answer is given
    // without dividing.
    if (*d == -1) return true;
    return *v % *d == 0;
  });
  f["lengthis"] = Filter(2, [](Args a) -> V {
    auto n = Int(a[0]);
    if (!n) return {};
    // Length gives 0 for values that are not texts, lists or maps, so a number matches a wanted
    // length of 0.
    return Length(a[1]) == *n;
  });
  f["trim"] = Filter(1, [](Args a) -> V {
    auto s = Str(a[0]);
    return s ? V(std::string(TrimSpace(*s))) : V();
  });
  f["capfirst"] = Filter(1, [](Args a) -> V {
    auto s = Str(a[0]);
    if (!s) return {};
    if (s->empty()) return *s;
    size_t i = 0;
    // DecodeRune moves i past the first rune. The rest is copied from there, because the
    // upper-case rune may take a different number of bytes.
    const char32_t r = DecodeRune(*s, i);
    std::string out;
    AppendRune(out, internal::ToUpperRune(r));
    return out + s->substr(i);
  });
  f["pluralize"] = Filter(2, [](Args a) -> V {
    auto arg = Str(a[0]);
    auto n = Int(a[1]);
    if (!arg || !n) return {};
    std::string bits = *arg;
    // A single ending is the plural one: s becomes ,s, which gives nothing for 1 and s otherwise.
    // With y,ies the results are y and ies; a second comma gives the empty text.
    if (bits.find(',') == std::string::npos) bits = "," + bits;
    const size_t comma = bits.find(',');
    if (bits.find(',', comma + 1) != std::string::npos) return {};
    return *n == 1 ? bits.substr(0, comma) : bits.substr(comma + 1);
  });
  f["yesno"] = Filter(3, [](Args a) -> V {
    auto yes = Str(a[0]), no = Str(a[1]);
    if (!yes || !no || !a[2].IsBool()) return {};
    return a[2].AsBool() ? *yes : *no;
  });
  f["rjust"] = Filter(2, [](Args a) -> V {
    auto n = Int(a[0]);
    auto s = Str(a[1]);
    // The bound is checked before any blanks are built. A negative width passes and leaves the
    // text as it is.
    if (!n || !s || *n > kMaxPad) return {};
    const int64_t pad = Padding(*n, *s);
    return pad > 0 ? Spaces(pad) + *s : *s;
  });
  f["ljust"] = Filter(2, [](Args a) -> V {
    auto n = Int(a[0]);
    auto s = Str(a[1]);
    if (!n || !s || *n > kMaxPad) return {};
    const int64_t pad = Padding(*n, *s);
    return pad > 0 ? *s + Spaces(pad) : *s;
  });
  f["center"] = Filter(2, [](Args a) -> V {
    auto n = Int(a[0]);
    auto s = Str(a[1]);
    if (!n || !s || *n > kMaxPad) return {};
    const int64_t pad = Padding(*n, *s);
    if (pad <= 0) return *s;
    // An odd number of blanks puts the extra one on the right: 3 become 1 before and 2 after.
    return Spaces(pad / 2) + *s + Spaces(pad - pad / 2);
  });
  f["filesizeformat"] = Filter(1, [](Args a) -> V {
    if (a[0].IsInt()) return FileSize(static_cast<double>(a[0].AsInt()));
    if (a[0].IsFloat()) return FileSize(a[0].AsFloat());
    return {};
  });
  f["apnumber"] = Filter(1, [](Args a) -> V {
    static constexpr const char* kNames[] = {"one", "two",   "three", "four", "five",
                                             "six", "seven", "eight", "nine"};
    // Numbers outside 1 to 9 and values that are not integers are handed back unchanged instead of
    // turning into the empty text.
    if (a[0].IsInt() && a[0].AsInt() >= 1 && a[0].AsInt() <= 9) return kNames[a[0].AsInt() - 1];
    return a[0];
  });
  f["intcomma"] = Filter(1, [](Args a) -> V {
    auto n = Int(a[0]);
    if (!n) return {};
    // Negating in uint64_t also works for the smallest int64, whose magnitude does not fit an
    // int64_t.
    uint64_t x = *n < 0 ? 0 - static_cast<uint64_t>(*n) : static_cast<uint64_t>(*n);
    std::string out;
    // Groups are put in front from the right: 1234567 gives ,567, then ,234,567, and the remaining
    // 1 is printed without leading zeros.
    while (x >= 1000) {
      char buf[8];
      std::snprintf(buf, sizeof buf, ",%03u", static_cast<unsigned>(x % 1000));
      out = buf + out;
      x /= 1000;
    }
    out = std::to_string(x) + out;
    return *n < 0 ? "-" + out : out;
  });
  f["ordinal"] = Filter(1, [](Args a) -> V {
    auto n = Int(a[0]);
    if (!n || *n < 0) return {};
    static constexpr const char* kSuffix[] = {"th", "st", "nd", "rd", "th",
                                              "th", "th", "th", "th", "th"};
    const int64_t mod100 = *n % 100;
    // Numbers ending in 11, 12 or 13 take th, so 112 is 112th while 122 is 122nd.
    const char* suffix = (mod100 >= 11 && mod100 <= 13) ? "th" : kSuffix[*n % 10];
    return std::to_string(*n) + suffix;
  });
  f["first"] = Filter(1, [](Args a) -> V {
    if (a[0].IsString()) {
      const auto r = Runes(a[0].AsString());
      return r.empty() ? V() : V(r.front());
    }
    if (a[0].IsList() && !a[0].AsList().empty()) return a[0].AsList().front();
    return {};
  });
  f["last"] = Filter(1, [](Args a) -> V {
    if (a[0].IsString()) {
      const auto r = Runes(a[0].AsString());
      return r.empty() ? V() : V(r.back());
    }
    if (a[0].IsList() && !a[0].AsList().empty()) return a[0].AsList().back();
    return {};
  });
  f["join"] = Filter(2, [](Args a) -> V {
    auto sep = Str(a[0]);
    if (!sep || !a[1].IsList()) return {};
    std::string out;
    bool first = true;
    for (const Value& e : a[1].AsList()) {
      // One element that is not a text makes the whole result empty.
      if (!e.IsString()) return {};
      // The flag decides on the separator, not the length of out, since a leading empty element
      // must still be followed by one.
      if (!first) out += *sep;
      first = false;
      out += e.AsString();
    }
    return out;
  });
  f["slice"] = Filter(3, [](Args a) -> V {
    auto start = Int(a[0]), end = Int(a[1]);
    // The end is exclusive, and 0 <= start <= end <= size must hold. Bounds outside that give the
    // empty text; they are not clamped.
    if (!start || !end || *start < 0 || *end < *start) return {};
    if (a[2].IsString()) {
      const auto r = Runes(a[2].AsString());
      if (*end > static_cast<int64_t>(r.size())) return {};
      return JoinRunes(r, static_cast<size_t>(*start), static_cast<size_t>(*end));
    }
    if (a[2].IsList()) {
      const auto& l = a[2].AsList();
      if (*end > static_cast<int64_t>(l.size())) return {};
      return Value(Value::List(l.begin() + *start, l.begin() + *end));
    }
    return {};
  });
  f["random"] = Filter(1, [](Args a) -> V {
    if (a[0].IsString()) {
      const auto r = Runes(a[0].AsString());
      if (r.empty()) return {};
      return r[static_cast<size_t>(rnd::Intn(static_cast<int64_t>(r.size())))];
    }
    if (a[0].IsList() && !a[0].AsList().empty()) {
      const auto& l = a[0].AsList();
      return l[static_cast<size_t>(rnd::Intn(static_cast<int64_t>(l.size())))];
    }
    return {};
  });
  f["randomintrange"] = Filter(3, [](Args a) -> V {
    auto lo = Int(a[0]), hi = Int(a[1]);
    // A range wider than an int64 holds cannot be drawn from.
    int64_t span = 0;
    // hi <= lo is ruled out first, so rnd::Intn gets a positive span: 5 and 15 give a span of 10.
    if (!lo || !hi || *hi <= *lo || __builtin_sub_overflow(*hi, *lo, &span)) return {};
    return *lo + rnd::Intn(span);
  });
  f["striptags"] = Filter(1, [](Args a) -> V {
    auto s = Str(a[0]);
    if (!s) return {};
    // Compiled once and reused by later calls. The class also matches line breaks, so a tag split
    // over lines goes too; a < with no > after it stays.
    static const RE2 kTag("<[^>]*?>");
    std::string out = *s;
    RE2::GlobalReplace(&out, kTag, "");
    return std::string(TrimSpace(out));
  });
  return f;
}

}  // namespace nuvra::tmplfuncs
