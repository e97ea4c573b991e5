/*
 * Builds the larger template function map: logic, strings, regular expressions, lists,
 * dictionaries, integer arithmetic, encodings, versions and times. GenericFuncMap fills the map by
 * name, calls the Add helpers, and ends with aliases, which copy entries that must already exist.
 * A typical function unpacks its arguments with TRY, which leaves with the error when one does not
 * convert, and returns a new value, so list and map functions change copies. The time functions
 * share one Calendar, which holds the clock, the local zone and a cache of named zones.
 */
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/unicode.h"
#include "platform/digest/digest.h"
#include "platform/fs/path.h"
#include "platform/json/json.h"
#include "platform/semver/semver.h"
#include "platform/tmplfuncs/internal.h"
#include "platform/tmplfuncs/timefmt.h"
#include "platform/tmplfuncs/tmplfuncs.h"

namespace nuvra::tmplfuncs {
namespace {

using internal::AddCrypto;
using internal::AddNumbers;
using internal::AddSystem;
using internal::AddText;
using internal::AddURL;
using internal::Base64Decode;
using internal::Base64Encode;
using internal::BoolArg;
using internal::IntArg;
using internal::KindOf;
using internal::StringArg;
using internal::Strval;
using internal::ToFloat64;
using internal::ToInt64;
using texttemplate::Args;
using texttemplate::Function;

using internal::Fixed;
using internal::kMaxBuilt;
using internal::Strings;
using internal::Variadic;

Error TypeError(std::string_view what, const Value& v) {
  return Errorf("Cannot %s on type %s", std::string(what), KindOf(v));
}

// A value as a list of texts: a list's non-null elements as text, a text as
// itself, null as nothing, anything else as its text.
std::vector<std::string> StrSlice(const Value& v) {
  std::vector<std::string> out;
  if (v.IsList()) {
    for (const Value& e : v.AsList()) {
      if (!e.IsNull()) out.push_back(Strval(e));
    }
  } else if (v.IsString()) {
    out.push_back(v.AsString());
  } else if (!v.IsNull()) {
    out.push_back(Strval(v));
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    // An empty pattern matches before every rune and at the end.
    size_t i = 0;
    // One copy goes before the loop and one after each rune, so ab with - becomes -a-b-. Stepping
    // with DecodeRune keeps a multi-byte character together.
    out += to;
    while (i < s.size()) {
      const size_t start = i;
      DecodeRune(s, i);
      out.append(s.substr(start, i - start));
      out += to;
    }
    return out;
  }
  size_t pos = 0;
  while (true) {
    // The search goes on behind the match in the source, so text brought in by the replacement is
    // not matched again.
    const size_t f = s.find(from, pos);
    if (f == std::string_view::npos) break;
    out.append(s.substr(pos, f - pos));
    out += to;
    pos = f + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  return internal::SplitN(s, sep, -1);
}

// Puts the blanks before the first line and after each newline, so a newline at the end is
// followed by blanks as well. spaces must be 0 or more, since the cast turns a negative count into
// a huge one; indent and nindent check this.
std::string Indent(int64_t spaces, std::string_view s) {
  const std::string pad(static_cast<size_t>(spaces), ' ');
  return pad + ReplaceAll(s, "\n", "\n" + pad);
}

Error SliceBounds() { return Error("runtime error: slice bounds out of range"); }

// ---- regular expressions ----

Result<std::unique_ptr<RE2>> Compile(const std::string& pattern) {
  RE2::Options o;
  // A bad pattern is reported through the result, so RE2 need not log it as well.
  o.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, o);
  if (!re->ok()) {
    return std::unexpected(Errorf("error parsing regexp: %s: `%s`", re->error(), pattern));
  }
  return re;
}

// Finds the matches the way Go's regexp iterates them: non-overlapping, left
// to right, an empty match right after a match skipped. n < 0: all.
std::vector<std::vector<re2::StringPiece>> AllMatches(const RE2& re, std::string_view s,
                                                      int64_t n) {
  // The pieces point into s, so the caller must keep that text alive while it uses them. Index 0
  // is the whole match, and the groups follow from 1.
  std::vector<std::vector<re2::StringPiece>> out;
  const int groups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> m(groups);
  size_t pos = 0;
  ptrdiff_t prev_end = -1;
  const re2::StringPiece text(s.data(), s.size());
  // pos may equal the size, since an empty match at the very end counts. With a* on baac the
  // results are an empty match at 0, aa, and an empty match at 4; the one at 3 touches the end of
  // aa and is skipped.
  while (pos <= s.size() && (n < 0 || static_cast<int64_t>(out.size()) < n)) {
    // The whole text is passed with a start offset instead of a shortened text, so ^ and \b still
    // see what comes before pos.
    if (!re.Match(text, pos, s.size(), RE2::UNANCHORED, m.data(), groups)) break;
    const size_t mstart = m[0].data() - s.data();
    const size_t mend = mstart + m[0].size();
    bool accept = true;
    if (m[0].empty() && static_cast<ptrdiff_t>(mstart) == prev_end) accept = false;
    if (accept) out.push_back(m);
    prev_end = static_cast<ptrdiff_t>(mend);
    if (mend > pos) {
      pos = mend;
    } else {
      // The match did not move past pos and would be found there again, so the search steps on by
      // a whole rune, or past the end, which stops the loop.
      size_t next = pos;
      if (next < s.size()) {
        DecodeRune(s, next);
      } else {
        ++next;
      }
      pos = next;
    }
  }
  return out;
}

// $1, ${1}, $name, ${name} and $$ in a replacement.
void Expand(std::string& out, std::string_view tmpl, const RE2& re,
            const std::vector<re2::StringPiece>& m) {
  while (!tmpl.empty()) {
    const size_t d = tmpl.find('$');
    if (d == std::string_view::npos) {
      out += tmpl;
      return;
    }
    out += tmpl.substr(0, d);
    tmpl.remove_prefix(d + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      out += '$';
      tmpl.remove_prefix(1);
      continue;
    }
    std::string_view s = tmpl;
    const bool brace = !s.empty() && s[0] == '{';
    if (brace) s.remove_prefix(1);
    size_t i = 0;
    // The name is the longest run of letters, digits and underscores, so $1x asks for a group
    // called 1x. Group 1 followed by x has to be written ${1}x.
    while (i < s.size()) {
      size_t j = i;
      const char32_t r = DecodeRune(s, j);
      if (!(internal::IsLetterOrDigit(r) || r == '_')) break;
      i = j;
    }
    // Without a name or a closing brace the $ is plain text. tmpl still starts right after it, so
    // what follows is read again as ordinary text.
    if (i == 0 || (brace && (i >= s.size() || s[i] != '}'))) {
      out += '$';
      continue;
    }
    const std::string name(s.substr(0, i));
    tmpl = s.substr(i + (brace ? 1 : 0));
    // A name made of digits is a group number. One with another character, a leading zero as in
    // 01, or too large a value ends up as -1 and is looked up among the named groups.
    int64_t num = 0;
    for (char c : name) {
      if (c < '0' || c > '9' || num >= 100000000) {
        num = -1;
        break;
      }
      num = num * 10 + (c - '0');
    }
    if (name.size() > 1 && name[0] == '0') num = -1;
    if (num < 0) {
      const auto& named = re.NamedCapturingGroups();
      auto it = named.find(name);
      if (it != named.end()) num = it->second;
    }
    // An unknown group adds nothing, and neither does one that took no part in the match, whose
    // data pointer is null.
    if (num >= 0 && num < static_cast<int64_t>(m.size()) && m[num].data() != nullptr) {
      out.append(m[num].data(), m[num].size());
    }
  }
}

// Copies the text between matches and puts the replacement in place of each match. For the pattern
// v(\d), the text v1 v2 and the replacement $1 the result is 1 2; with literal set it is $1 $1.
Result<Value> ReplaceRegex(Args a, bool literal) {
  TRY(pattern, StringArg(a[0]));
  TRY(s, StringArg(a[1]));
  TRY(repl, StringArg(a[2]));
  TRY(re, Compile(pattern));
  std::string out;
  size_t last = 0;
  for (const auto& m : AllMatches(*re, s, -1)) {
    const size_t start = m[0].data() - s.data();
    out.append(s, last, start - last);
    if (literal) {
      out += repl;
    } else {
      Expand(out, repl, *re, m);
    }
    // Checked after each match, because a pattern with many short matches and a long replacement
    // can multiply the size of the text.
    if (out.size() > kMaxBuilt) return std::unexpected(Error("result too large"));
    last = start + m[0].size();
  }
  out.append(s, last);
  return Value(out);
}

// ---- lists and maps ----

Result<Value::List> ListArg(std::string_view what, const Value& v) {
  if (!v.IsList()) return std::unexpected(TypeError(what, v));
  return v.AsList();
}

// As with ListArg, the caller gets a map of its own, so set, unset, omit and merge can change it
// in place.
Result<Value::Map> MapArg(const Value& v) {
  if (v.IsMap()) return v.AsMap();
  if (v.IsNull()) return std::unexpected(Error("invalid value; expected map[string]interface {}"));
  return std::unexpected(
      Error("wrong type for value; expected map[string]interface {}; got " + v.TypeName()));
}

// Fills dst from src and goes down into maps that both hold under the same key. For {a: 1, b: {x:
// 1}} and {a: 2, b: {y: 2}}, b becomes {x: 1, y: 2} either way, and a stays 1 unless overwrite is
// set. A key missing from dst is added even when its value is empty.
void MergeInto(Value::Map& dst, const Value::Map& src, bool overwrite) {
  for (const auto& [k, v] : src) {
    auto it = dst.find(k);
    if (it == dst.end()) {
      dst.emplace(k, v);
    } else if (it->second.IsMap() && v.IsMap()) {
      MergeInto(it->second.AsMap(), v.AsMap(), overwrite);
    } else if (!IsEmpty(v) && (overwrite || IsEmpty(it->second))) {
      it->second = v;
    }
  }
}

// ---- numbers ----

template <class Op>
Function Arith(Op op) {
  return Fixed([op](Args a) -> Result<Value> { return op(ToInt64(a[0]), ToInt64(a[1])); }, 2);
}

// Two's-complement arithmetic, as int64 overflow wraps in the languages the
// templates come from.
int64_t Wrap(uint64_t v) { return static_cast<int64_t>(v); }

// ---- encodings ----

std::string DigestHex(std::string_view s, const EVP_MD* mdType) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, mdType, nullptr);
  return digest::HexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
}

// ---- durations ----

// 0001-01-01 00:00:00 UTC, the zero time.
constexpr Instant kZeroTime{-62135596800, 0};

// Moves t by d and keeps nsec in 0 to 999999999. If t.nsec starts in that range, one correction is
// enough, since the remainder of d is less than a second either way. 10 s and 200000000 ns moved
// by -0.5 s gives -300000000 ns, which becomes 9 s and 700000000 ns.
Instant Add(Instant t, Duration d) {
  int64_t sec = t.sec + d.ns / Duration::kSecond;
  int64_t nsec = t.nsec + d.ns % Duration::kSecond;
  if (nsec < 0) {
    nsec += Duration::kSecond;
    --sec;
  } else if (nsec >= Duration::kSecond) {
    nsec -= Duration::kSecond;
    ++sec;
  }
  return Instant{sec, static_cast<int32_t>(nsec)};
}

// now - then in nanoseconds, held to the range of a duration.
int64_t Since(Instant now, Instant then) {
  // For distant times the seconds turned into nanoseconds do not fit 64 bits, so the difference is
  // taken in 128 bits and clamped afterwards.
  const __int128 d =
      (static_cast<__int128>(now.sec) - then.sec) * Duration::kSecond + (now.nsec - then.nsec);
  if (d > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (d < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// To the nearest second, halves away from zero.
int64_t RoundToSecond(int64_t d) {
  constexpr int64_t m = Duration::kSecond;
  // 128 bits are needed because rounding a value near either end of int64 can step past it. 1.4 s
  // gives 1 s, 1.5 s gives 2 s and -1.5 s gives -2 s.
  __int128 out = 0;
  if (d < 0) {
    // % takes the sign of d, so the minus makes r a distance of 0 or more, as in the other branch.
    const int64_t r = -(d % m);
    out = 2 * r < m ? static_cast<__int128>(d) + r : static_cast<__int128>(d) - m + r;
  } else {
    const int64_t r = d % m;
    out = 2 * r < m ? static_cast<__int128>(d) - r : static_cast<__int128>(d) + m - r;
  }
  if (out > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (out < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(out);
}

// strconv.ParseInt(s, 10, 64) as the duration function reads it: 0 for
// what is no number, the nearest int64 for one out of range.
int64_t ParseIntClamped(std::string_view s) {
  const bool neg = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty()) return 0;
  __int128 n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    // Once n has reached 2^64, further digits no longer change it, which keeps the product inside
    // 128 bits. The loop still runs on, as a later character that is no digit must turn the result
    // into 0.
    if (n < (static_cast<__int128>(1) << 64)) n = n * 10 + (c - '0');
  }
  if (neg) n = -n;
  if (n > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (n < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(n);
}

// The duration in its largest whole unit, counting a year as 365 days and
// a month as 30.
std::string RoundedDuration(int64_t d) {
  // The sign is dropped, so a time ahead reads like one behind. Negating as unsigned also covers
  // the smallest int64.
  uint64_t u = static_cast<uint64_t>(d);
  if (d < 0) u = 0 - u;
  constexpr uint64_t kHour = Duration::kHour;
  const std::pair<uint64_t, const char*> units[] = {
      {kHour * 24 * 365, "y"},  {kHour * 24 * 30, "mo"}, {kHour * 24, "d"}, {kHour, "h"},
      {Duration::kMinute, "m"}, {Duration::kSecond, "s"}};
  // Units go from large to small and the division cuts off the rest: 100 days give 3mo, and 36
  // hours give 1d.
  for (const auto& [unit, name] : units) {
    if (u > unit) return std::to_string(u / unit) + name;
  }
  return "0s";
}

// ---- points in time ----

class Calendar {
 public:
  explicit Calendar(const Options& o) : options_(o) {}

  Instant Now() const {
    // options_ keeps the clock as a pointer, so a clock that is passed in must outlive the
    // functions in the map.
    const nuvra::Clock& clock = options_.clock != nullptr ? *options_.clock : SystemClock();
    int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch())
            .count();
    int64_t sec = ns / 1000000000, nsec = ns % 1000000000;
    // Division rounds towards zero, so a time before 1970 needs the borrow: -1 ns becomes second
    // -1 and 999999999 ns.
    if (nsec < 0) {
      nsec += 1000000000;
      --sec;
    }
    return Instant{sec, static_cast<int32_t>(nsec)};
  }

  const Zone& Local() const {
    // The zone is read on first use and then kept. If a configured zone cannot be loaded, local_
    // stays a default Zone, the same value Named falls back to.
    std::call_once(local_once_, [this] {
      if (options_.local_zone.empty()) {
        local_ = LocalZone(options_.zoneinfo_dir);
      } else if (auto z = LoadZone(options_.local_zone, options_.zoneinfo_dir)) {
        local_ = *z;
      }
    });
    return local_;
  }

  // A zone by name, UTC when it cannot be read; "Local" is the local zone.
  Zone Named(std::string_view name) const {
    if (name == "Local") return Local();
    // Held while loading too, so two threads asking for the same name do not both read it;
    // requests for other names wait in the meantime.
    std::lock_guard lock(mu_);
    auto it = cache_.find(name);
    if (it != cache_.end()) return it->second;
    Zone z;
    // A failed load leaves z at UTC, and that is cached as well, so a wrong name is not looked up
    // again. Once the cache is full, further zones still work but are loaded on each request.
    if (auto loaded = LoadZone(name, options_.zoneinfo_dir)) z = *loaded;
    // Bounded: names come from templates.
    if (cache_.size() < 256) cache_.emplace(std::string(name), z);
    return z;
  }

  struct Zoned {
    Instant t;
    Zone zone;
  };

  // A point in time with the zone it is shown in: the local zone for now
  // and Unix seconds; for a text, the zone it names (the local zone when
  // that is the local zone's offset and name at that time).
  Result<Zoned> ZonedArg(const Value& v) const {
    if (!v.IsString()) {
      TRY(t, Arg(v));
      return Zoned{t, Local()};
    }
    ZoneType named;
    TRY(t, ParseTime(v.AsString(), &named));
    const ZoneType local = Local().Lookup(t.sec);
    // Keeping the real local zone matters to dateModify: its offset can change when the time is
    // moved across a daylight saving switch, while a fixed zone would keep the old one.
    if (local.offset == named.offset && local.abbrev == named.abbrev) return Zoned{t, Local()};
    if (named.offset == 0 && (named.abbrev.empty() || named.abbrev == "UTC"))
      return Zoned{t, Zone()};
    // A text carries an offset and a name but not the rules of a zone, so here the offset stays
    // the same however far the time is moved.
    return Zoned{t, Zone::Fixed(named.offset, named.abbrev)};
  }

  // The point in time a template passed: null means now, a whole number
  // Unix seconds, a text a point in time's default text or RFC 3339.
  Result<Instant> Arg(const Value& v) const {
    if (v.IsNull()) return Now();
    if (v.IsInt()) return Instant{v.AsInt(), 0};
    if (v.IsString()) return ParseTime(v.AsString());
    return std::unexpected(Error("cannot read a " + v.TypeName() + " as a point in time"));
  }

 private:
  Options options_;
  mutable std::once_flag local_once_;
  mutable Zone local_;  // set once under local_once_
  mutable std::mutex mu_;
  mutable std::map<std::string, Zone, std::less<>> cache_;  // guarded by mu_
};

// Templates reach the parts by these keys, so renaming one changes what they see.
Value SemverValue(const semver::Version& v) {
  Value::Map m;
  m["Major"] = static_cast<int64_t>(v.Major);
  m["Minor"] = static_cast<int64_t>(v.Minor);
  m["Patch"] = static_cast<int64_t>(v.Patch);
  m["Prerelease"] = v.Prerelease;
  m["Metadata"] = v.Metadata;
  m["Original"] = v.Original;
  return Value(std::move(m));
}

// Letters drawn with the cryptographic random source, without bias.
Result<std::string> RandomFrom(int64_t n, std::string_view alphabet) {
  // The upper limit is 1048576 letters. A count of 0 gives an empty text without asking for random
  // bytes.
  if (n < 0 || n > (1 << 20)) return std::unexpected(Error("random text length out of range"));
  std::string out;
  // Bytes from limit up are thrown away, as % would otherwise favour the first letters. With 62
  // letters 256 % 62 is 8, so limit is 248 and each letter answers to exactly 4 byte values. The
  // alphabet must hold at least 1 and at most 256 letters.
  const unsigned limit = 256 - (256 % alphabet.size());
  unsigned char buf[256];
  while (static_cast<int64_t>(out.size()) < n) {
    if (RAND_bytes(buf, sizeof buf) != 1) {
      return std::unexpected(Error("random source failed"));
    }
    for (unsigned char b : buf) {
      if (b >= limit) continue;
      out += alphabet[b % alphabet.size()];
      if (static_cast<int64_t>(out.size()) == n) break;
    }
  }
  return out;
}

void AddMore(texttemplate::FuncMap& f) {
  // paths
  f["base"] = Strings(1, [](auto& s) { return fs::Base(s[0]); });
  f["dir"] = Strings(1, [](auto& s) { return fs::Dir(s[0]); });
  f["clean"] = Strings(1, [](auto& s) { return fs::Clean(s[0]); });
  f["ext"] = Strings(1, [](auto& s) {
    // Searches backwards and stops at a slash, so a dot in a directory name does not count:
    // x.tar.gz gives .gz, and a.b/c gives nothing.
    for (size_t i = s[0].size(); i > 0; --i) {
      if (s[0][i - 1] == '/') break;
      if (s[0][i - 1] == '.') return s[0].substr(i - 1);
    }
    return std::string();
  });
  f["isAbs"] = Strings(1, [](auto& s) { return s[0].starts_with("/"); });

  // more strings
  f["nospace"] = Strings(1, [](auto& s) {
    std::string out;
    size_t i = 0;
    // IsSpace is asked about whole runes, and the original bytes of the runes that stay are copied
    // unchanged.
    while (i < s[0].size()) {
      const size_t start = i;
      if (!IsSpace(DecodeRune(s[0], i))) out.append(s[0], start, i - start);
    }
    return out;
  });
  f["plural"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(one, StringArg(a[0]));
        TRY(many, StringArg(a[1]));
        TRY(n, IntArg(a[2]));
        return n == 1 ? one : many;
      },
      3);

  // random texts
  constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz";
  constexpr std::string_view kDigits = "0123456789";
  const std::string alpha = std::string(kUpper) + std::string(kLower);
  const std::string alnum = alpha + std::string(kDigits);
  std::string ascii;
  // The printable ASCII range, from the space at 32 to the tilde at 126.
  for (char c = 32; c < 127; ++c) ascii += c;
  const std::pair<const char*, std::string> rands[] = {{"randAlphaNum", alnum},
                                                       {"randAlpha", alpha},
                                                       {"randNumeric", std::string(kDigits)},
                                                       {"randAscii", ascii}};
  for (const auto& [name, set] : rands) {
    // set is captured by value, because the function is called after these local alphabets are
    // gone.
    f[name] = Fixed(
        [set](Args a) -> Result<Value> {
          TRY(n, IntArg(a[0]));
          TRY(s, RandomFrom(n, set));
          return s;
        },
        1);
  }

  // types and structure
  f["kindOf"] = Fixed([](Args a) -> Result<Value> { return KindOf(a[0]); }, 1);
  f["kindIs"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(k, StringArg(a[0]));
        return KindOf(a[1]) == k;
      },
      2);
  f["typeIs"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(t, StringArg(a[0]));
        return a[1].TypeName() == t;
      },
      2);
  f["deepEqual"] = Fixed([](Args a) -> Result<Value> { return a[0] == a[1]; }, 2);
  // Copies the entry as it stands, so list must be in the map before AddMore runs; otherwise
  // operator[] would create an empty one.
  f["tuple"] = f["list"];
  f["dig"] = Variadic(
      [](Args a) -> Result<Value> {
        if (a.size() < 3) return std::unexpected(Error("dig needs keys, a default and a map"));
        TRY(m, MapArg(a[a.size() - 1]));
        const Value* cur = nullptr;
        // root keeps the map alive while cur points into it. The final return copies the value out
        // before root goes away.
        Value root(std::move(m));
        cur = &root;
        // The last two arguments are the default and the map, so the keys end before them. With a,
        // b, x and a map, the keys are a and b and the default is x.
        for (size_t i = 0; i + 2 < a.size(); ++i) {
          TRY(k, StringArg(a[i]));
          const Value* next = cur->IsMap() ? cur->Find(k) : nullptr;
          // A missing key and a value on the way that is not a map both lead to the default. A key
          // that is there but holds an empty value does not.
          if (next == nullptr) return a[a.size() - 2];
          cur = next;
        }
        return *cur;
      },
      0);
  f["pluck"] = Variadic(
      [](Args a) -> Result<Value> {
        TRY(k, StringArg(a[0]));
        Value::List out;
        for (size_t i = 1; i < a.size(); ++i) {
          TRY(m, MapArg(a[i]));
          // Maps without the key are skipped, so the list can be shorter than the number of maps,
          // and positions need not line up.
          if (auto it = m.find(k); it != m.end()) out.push_back(it->second);
        }
        return Value(std::move(out));
      },
      1);

  // floating-point arithmetic
  f["floor"] = Fixed([](Args a) -> Result<Value> { return std::floor(ToFloat64(a[0])); }, 1);
  f["ceil"] = Fixed([](Args a) -> Result<Value> { return std::ceil(ToFloat64(a[0])); }, 1);
  f["round"] = Variadic(
      [](Args a) -> Result<Value> {
        // The wanted digits are shifted before the point, rounded there and shifted back: 3.14159
        // with 2 places is 314.159, whose fraction is below 0.5, so the result is 3.14. The
        // optional third argument replaces 0.5 as the fraction from which a value goes up.
        const double round_on = a.size() > 2 ? ToFloat64(a[2]) : 0.5;
        const double pow = std::pow(10, static_cast<double>(ToInt64(a[1])));
        const double digit = pow * ToFloat64(a[0]);
        double ip = 0;
        const double frac = std::modf(digit, &ip);
        return (frac >= round_on ? std::ceil(digit) : std::floor(digit)) / pow;
      },
      2);
  // more encodings
  f["sha1sum"] = Strings(1, [](auto& s) { return DigestHex(s[0], EVP_sha1()); });
  f["sha512sum"] = Strings(1, [](auto& s) { return DigestHex(s[0], EVP_sha512()); });
  f["fromJson"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(s, StringArg(a[0]));
        // Text that cannot be read as JSON gives null here, whereas mustFromJson passes the error
        // on.
        auto v = json::Read(s);
        return v ? *v : Value();
      },
      1);
  f["mustFromJson"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(s, StringArg(a[0]));
        return json::Read(s);
      },
      1);
  // These return the error for a value that cannot be written, while toJson, toPrettyJson and
  // toRawJson turn it into an empty text.
  const std::pair<const char*, json::WriteOptions> writers[] = {
      {"mustToJson", {.escape_html = true, .indent = ""}},
      {"mustToPrettyJson", {.escape_html = true, .indent = "  "}},
      {"mustToRawJson", {.escape_html = false, .indent = ""}}};
  for (const auto& [name, opts] : writers) {
    f[name] = Fixed(
        [opts](Args a) -> Result<Value> {
          TRY(j, json::Write(a[0], opts));
          return j;
        },
        1);
  }
}

// Lists of size elements (the last one shorter), and names that have
// always meant the same function.
void AddAliases(texttemplate::FuncMap& f) {
  f["chunk"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(size, IntArg(a[0]));
        if (!a[1].IsList()) return std::unexpected(Errorf("Cannot chunk type %s", KindOf(a[1])));
        // A size of 0 would not move i on, and a negative one would become a huge step, so both
        // are refused. Five elements in chunks of 2 give lists of 2, 2 and 1.
        if (size < 1) return std::unexpected(Error("chunk size must be positive"));
        const auto& l = a[1].AsList();
        Value::List out;
        for (size_t i = 0; i < l.size(); i += static_cast<size_t>(size)) {
          const size_t end = std::min(l.size(), i + static_cast<size_t>(size));
          out.emplace_back(Value::List(l.begin() + static_cast<ptrdiff_t>(i),
                                       l.begin() + static_cast<ptrdiff_t>(end)));
        }
        return Value(std::move(out));
      },
      2);
  // Values hold no references, so a copy is the value itself.
  f["deepCopy"] = Fixed([](Args a) -> Result<Value> { return a[0]; }, 1);
  f["typeIsLike"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(t, StringArg(a[0]));
        const std::string name = a[1].TypeName();
        // Accepts the type name itself or the same name with a leading star.
        return name == t || name == "*" + t;
      },
      2);
  // Names with must that treat bad input differently from the plain name, such as mustRegexMatch,
  // mustFromJson and mustToDate, have entries of their own and do not belong in this table.
  const std::pair<const char*, const char*> same[] = {
      {"trimall", "trimAll"},
      {"biggest", "max"},
      {"push", "append"},
      {"mustAppend", "append"},
      {"mustPush", "append"},
      {"mustPrepend", "prepend"},
      {"mustFirst", "first"},
      {"mustRest", "rest"},
      {"mustLast", "last"},
      {"mustInitial", "initial"},
      {"mustReverse", "reverse"},
      {"mustUniq", "uniq"},
      {"mustWithout", "without"},
      {"mustHas", "has"},
      {"mustSlice", "slice"},
      {"mustChunk", "chunk"},
      {"mustCompact", "compact"},
      {"mustDeepCopy", "deepCopy"},
      {"mustMerge", "merge"},
      {"mustMergeOverwrite", "mergeOverwrite"},
      {"mustRegexFind", "regexFind"},
      {"mustRegexFindAll", "regexFindAll"},
      {"mustRegexReplaceAll", "regexReplaceAll"},
      {"mustRegexReplaceAllLiteral", "regexReplaceAllLiteral"},
      {"mustRegexSplit", "regexSplit"},
      // On Linux the file-path functions are the slash-path ones.
      {"osBase", "base"},
      {"osClean", "clean"},
      {"osDir", "dir"},
      {"osExt", "ext"},
      {"osIsAbs", "isAbs"},
  };
  // at throws for a name that is not in the map, so the targets must be registered by now. The
  // alias gets a copy of the function, and replacing the original later does not change it.
  for (const auto& [alias, name] : same) f[alias] = f.at(name);
}

}  // namespace

texttemplate::FuncMap GenericFuncMap(const Options& options) {
  texttemplate::FuncMap f;

  // ---- logic and defaults ----
  f["default"] = Variadic(
      [](Args a) -> Result<Value> {
        // The fallback comes first and the value second. Called with the fallback alone, the
        // function gives that.
        if (a.size() < 2 || IsEmpty(a[1])) return a[0];
        return a[1];
      },
      1);
  f["empty"] = Fixed([](Args a) -> Result<Value> { return IsEmpty(a[0]); }, 1);
  f["coalesce"] = Variadic(
      [](Args a) -> Result<Value> {
        for (const Value& v : a) {
          if (!IsEmpty(v)) return v;
        }
        // Null is the answer when no argument holds anything, also for a call without arguments.
        return Value();
      },
      0);
  f["all"] = Variadic(
      [](Args a) -> Result<Value> {
        for (const Value& v : a) {
          // The first empty argument settles the answer. Without arguments the answer is true,
          // whereas any below gives false.
          if (IsEmpty(v)) return false;
        }
        return true;
      },
      0);
  f["any"] = Variadic(
      [](Args a) -> Result<Value> {
        for (const Value& v : a) {
          if (!IsEmpty(v)) return true;
        }
        return false;
      },
      0);
  f["ternary"] = Fixed(
      [](Args a) -> Result<Value> {
        // The condition comes last; the first argument is the result for true and the second for
        // false.
        TRY(c, BoolArg(a[2]));
        return c ? a[0] : a[1];
      },
      3);
  f["fail"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(msg, StringArg(a[0]));
        return std::unexpected(Error(msg));
      },
      1);
  f["typeOf"] = Fixed([](Args a) -> Result<Value> { return a[0].TypeName(); }, 1);

  // ---- strings ----
  f["upper"] = Strings(1, [](auto& s) { return internal::ToUpper(s[0]); });
  f["lower"] = Strings(1, [](auto& s) { return internal::ToLower(s[0]); });
  f["title"] = Strings(1, [](auto& s) { return internal::Title(s[0]); });
  f["trim"] = Strings(1, [](auto& s) { return std::string(TrimSpace(s[0])); });
  // The cut set is a set of runes, not of bytes: "é" must not cut the first
  // byte of "ã".
  f["trimAll"] = Strings(2, [](auto& s) {
    const auto cut = internal::Runes(s[0]);
    const auto runes = internal::Runes(s[1]);
    auto kept = [&](const std::string& r) {
      return std::find(cut.begin(), cut.end(), r) == cut.end();
    };
    const auto b = std::find_if(runes.begin(), runes.end(), kept);
    // The backward search stops at b, so e cannot come before b. With - as the cut set --a-b-
    // gives a-b, the inner dash staying, and a text of dashes alone leaves an empty range.
    const auto e = std::find_if(runes.rbegin(), std::make_reverse_iterator(b), kept).base();
    std::string out;
    for (auto it = b; it != e; ++it) out += *it;
    return out;
  });
  // Takes the prefix off once, not repeatedly: a removed from aab leaves ab. trimSuffix does the
  // same at the end.
  f["trimPrefix"] =
      Strings(2, [](auto& s) { return s[1].starts_with(s[0]) ? s[1].substr(s[0].size()) : s[1]; });
  f["trimSuffix"] = Strings(2, [](auto& s) {
    return s[1].ends_with(s[0]) ? s[1].substr(0, s[1].size() - s[0].size()) : s[1];
  });
  f["contains"] = Strings(2, [](auto& s) { return s[1].find(s[0]) != std::string::npos; });
  f["hasPrefix"] = Strings(2, [](auto& s) { return s[1].starts_with(s[0]); });
  f["hasSuffix"] = Strings(2, [](auto& s) { return s[1].ends_with(s[0]); });
  // The arguments are the old text, the new one, and then the text to change.
  f["replace"] = Strings(3, [](auto& s) { return ReplaceAll(s[2], s[0], s[1]); });
  f["split"] = Strings(2, [](auto& s) {
    Value::Map m;
    const auto parts = Split(s[1], s[0]);
    // The parts are numbered from 0: a,b split at the comma gives _0 as a and _1 as b. splitList
    // gives the same parts as a list.
    for (size_t i = 0; i < parts.size(); ++i) m["_" + std::to_string(i)] = parts[i];
    return Value(std::move(m));
  });
  f["splitList"] = Strings(2, [](auto& s) { return Value(Split(s[1], s[0])); });
  f["join"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(sep, StringArg(a[0]));
        // StrSlice lets a single value stand for a list of one and drops nulls, so a null element
        // leaves no doubled separator.
        return Join(StrSlice(a[1]), sep);
      },
      2);
  f["quote"] = Variadic(
      [](Args a) -> Result<Value> {
        std::vector<std::string> out;
        for (const Value& v : a) {
          // Nulls are skipped, so they leave neither an empty pair of quotes nor an extra blank.
          if (!v.IsNull()) out.push_back(Quote(Strval(v)));
        }
        return Join(out, " ");
      },
      0);
  f["squote"] = Variadic(
      [](Args a) -> Result<Value> {
        std::vector<std::string> out;
        for (const Value& v : a) {
          if (!v.IsNull()) out.push_back("'" + Strval(v) + "'");
        }
        return Join(out, " ");
      },
      0);
  f["cat"] = Variadic(
      [](Args a) -> Result<Value> {
        std::vector<std::string> out;
        for (const Value& v : a) {
          if (!v.IsNull()) out.push_back(Strval(v));
        }
        return Join(out, " ");
      },
      0);
  f["indent"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(n, IntArg(a[0]));
        TRY(s, StringArg(a[1]));
        // Checked here because Indent casts the count to an unsigned size. The upper limit matters
        // since the blanks are repeated for each line.
        if (n < 0) return std::unexpected(Error("strings: negative Repeat count"));
        if (n > 4096) return std::unexpected(Error("indent too large"));
        return Indent(n, s);
      },
      2);
  f["nindent"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(n, IntArg(a[0]));
        TRY(s, StringArg(a[1]));
        if (n < 0) return std::unexpected(Error("strings: negative Repeat count"));
        if (n > 4096) return std::unexpected(Error("indent too large"));
        // The newline in front lets the block start on a line of its own; otherwise the result and
        // the limits are those of indent.
        return "\n" + Indent(n, s);
      },
      2);
  f["repeat"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(n, IntArg(a[0]));
        TRY(s, StringArg(a[1]));
        if (n < 0) return std::unexpected(Error("strings: negative Repeat count"));
        // Nothing repeated any number of times is nothing, at once.
        if (s.empty()) return std::string();
        // Comparing with the quotient avoids the product of n and the size, which could overflow.
        // It relies on the checks before it: n is not negative, and s is not empty, so the
        // division is defined.
        if (static_cast<uint64_t>(n) > kMaxBuilt / s.size()) {
          return std::unexpected(Error("strings: Repeat output length overflow"));
        }
        std::string out;
        for (int64_t i = 0; i < n; ++i) out += s;
        return out;
      },
      2);
  f["substr"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(start, IntArg(a[0]));
        TRY(end, IntArg(a[1]));
        TRY(s, StringArg(a[2]));
        const int64_t len = static_cast<int64_t>(s.size());
        // Offsets count bytes, and end is exclusive. A negative start means from the beginning,
        // and then end has to be in range. Otherwise an end that is negative or too large means up
        // to the end of the text. For hello, 1 and 3 give el, -1 and 3 give hel, and 2 and -1 give
        // llo.
        if (start < 0) {
          if (end < 0 || end > len) return std::unexpected(SliceBounds());
          return s.substr(0, end);
        }
        if (end < 0 || end > len) {
          if (start > len) return std::unexpected(SliceBounds());
          return s.substr(start);
        }
        if (start > end) return std::unexpected(SliceBounds());
        return s.substr(start, end - start);
      },
      3);
  f["trunc"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(c, IntArg(a[0]));
        TRY(s, StringArg(a[1]));
        const int64_t len = static_cast<int64_t>(s.size());
        // A negative count keeps the end of the text: -2 on hello computes 5 - 2 = 3 and gives lo.
        // When the count covers the whole text, neither test holds and it is returned as it is.
        // Counts are in bytes.
        if (c < 0 && len + c > 0) return s.substr(len + c);
        if (c >= 0 && len > c) return s.substr(0, c);
        return s;
      },
      2);
  f["toString"] = Fixed([](Args a) -> Result<Value> { return Strval(a[0]); }, 1);
  f["toStrings"] = Fixed([](Args a) -> Result<Value> { return Value(StrSlice(a[0])); }, 1);

  // ---- regular expressions ----
  f["regexMatch"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(pattern, StringArg(a[0]));
        TRY(s, StringArg(a[1]));
        auto re = Compile(pattern);
        // A pattern that does not compile counts as no match, while mustRegexMatch reports it.
        // Testing re first also keeps an error result from being dereferenced.
        return re && RE2::PartialMatch(s, **re);
      },
      2);
  f["mustRegexMatch"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(pattern, StringArg(a[0]));
        TRY(s, StringArg(a[1]));
        TRY(re, Compile(pattern));
        return RE2::PartialMatch(s, *re);
      },
      2);
  f["regexFind"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(pattern, StringArg(a[0]));
        TRY(s, StringArg(a[1]));
        TRY(re, Compile(pattern));
        auto m = AllMatches(*re, s, 1);
        // No match and an empty match both give an empty text.
        return m.empty() ? std::string() : std::string(m[0][0].data(), m[0][0].size());
      },
      2);
  f["regexFindAll"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(pattern, StringArg(a[0]));
        TRY(s, StringArg(a[1]));
        TRY(n, IntArg(a[2]));
        TRY(re, Compile(pattern));
        Value::List out;
        // A count of 0 gives an empty list, and a negative one asks for all matches.
        for (const auto& m : AllMatches(*re, s, n < 0 ? -1 : n)) {
          out.emplace_back(std::string(m[0].data(), m[0].size()));
        }
        return Value(std::move(out));
      },
      3);
  f["regexReplaceAll"] = Fixed([](Args a) { return ReplaceRegex(a, false); }, 3);
  f["regexReplaceAllLiteral"] = Fixed([](Args a) { return ReplaceRegex(a, true); }, 3);
  f["regexSplit"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(pattern, StringArg(a[0]));
        TRY(s, StringArg(a[1]));
        TRY(n, IntArg(a[2]));
        TRY(re, Compile(pattern));
        Value::List out;
        // n limits the number of pieces: 0 gives null, and a negative n sets no limit.
        if (n == 0) return Value();
        if (!pattern.empty() && s.empty()) return Value(Value::List{""});
        size_t beg = 0, end = 0;
        for (const auto& m : AllMatches(*re, s, n)) {
          // One place is kept for the remaining text. Splitting a,b,c at the comma with n = 2 adds
          // a, stops at the second match and adds b,c after the loop.
          if (n > 0 && static_cast<int64_t>(out.size()) == n - 1) break;
          end = m[0].data() - s.data();
          const size_t mend = end + m[0].size();
          // An empty match at the very start would cut off an empty piece, so it is passed over.
          if (mend != 0) out.emplace_back(s.substr(beg, end - beg));
          beg = mend;
        }
        // When the last match starts at the end of the text there is no rest to add: an empty
        // pattern on ab gives a and b. A separator that ends the text starts before that point, so
        // splitting x, at the comma gives x and an empty piece.
        if (end != s.size()) out.emplace_back(s.substr(beg));
        return Value(std::move(out));
      },
      3);
  f["regexQuoteMeta"] = Strings(1, [](auto& s) { return RE2::QuoteMeta(s[0]); });

  // ---- lists ----
  f["list"] =
      Variadic([](Args a) -> Result<Value> { return Value(Value::List(a.begin(), a.end())); }, 0);
  f["first"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(l, ListArg("find first", a[0]));
        // An empty list gives null, not an error; last, rest and initial do the same.
        return l.empty() ? Value() : l.front();
      },
      1);
  f["last"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(l, ListArg("find last", a[0]));
        return l.empty() ? Value() : l.back();
      },
      1);
  f["rest"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(l, ListArg("find rest", a[0]));
        if (l.empty()) return Value();
        return Value(Value::List(l.begin() + 1, l.end()));
      },
      1);
  f["initial"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(l, ListArg("find initial", a[0]));
        if (l.empty()) return Value();
        return Value(Value::List(l.begin(), l.end() - 1));
      },
      1);
  f["append"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(l, ListArg("push", a[0]));
        l.push_back(a[1]);
        return Value(std::move(l));
      },
      2);
  f["prepend"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(l, ListArg("prepend", a[0]));
        l.insert(l.begin(), a[1]);
        return Value(std::move(l));
      },
      2);
  f["concat"] = Variadic(
      [](Args a) -> Result<Value> {
        Value::List out;
        for (const Value& v : a) {
          if (!v.IsList())
            return std::unexpected(Errorf("Cannot concat type %s as list", KindOf(v)));
          out.insert(out.end(), v.AsList().begin(), v.AsList().end());
        }
        return Value(std::move(out));
      },
      0);
  f["has"] = Fixed(
      [](Args a) -> Result<Value> {
        // Null is treated as a list without elements, while other values that are not lists are
        // errors.
        if (a[1].IsNull()) return false;
        TRY(l, ListArg("find has", a[1]));
        return std::find(l.begin(), l.end(), a[0]) != l.end();
      },
      2);
  f["uniq"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(l, ListArg("find uniq", a[0]));
        Value::List out;
        for (const Value& v : l) {
          // Keeps the first of equal values and the order of the list. out is searched for each
          // element, so the work grows with the number of different values.
          if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
        }
        return Value(std::move(out));
      },
      1);
  f["without"] = Variadic(
      [](Args a) -> Result<Value> {
        TRY(l, ListArg("find without", a[0]));
        Value::List out;
        for (const Value& v : l) {
          bool omit = false;
          for (size_t i = 1; i < a.size(); ++i) omit = omit || a[i] == v;
          if (!omit) out.push_back(v);
        }
        return Value(std::move(out));
      },
      1);
  f["compact"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(l, ListArg("compact", a[0]));
        Value::List out;
        for (const Value& v : l) {
          if (!IsEmpty(v)) out.push_back(v);
        }
        return Value(std::move(out));
      },
      1);
  f["sortAlpha"] = Fixed(
      [](Args a) -> Result<Value> {
        // A single value becomes a list holding its text. The sort below compares texts, not
        // numbers, so 10 comes before 9; nulls in a list are dropped by StrSlice.
        if (!a[0].IsList()) return Value(std::vector<std::string>{Strval(a[0])});
        auto s = StrSlice(a[0]);
        std::sort(s.begin(), s.end());
        return Value(s);
      },
      1);
  f["reverse"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(l, ListArg("find reverse", a[0]));
        std::reverse(l.begin(), l.end());
        return Value(std::move(l));
      },
      1);
  f["slice"] = Variadic(
      [](Args a) -> Result<Value> {
        if (!a[0].IsList()) {
          return std::unexpected(
              Error("list should be type of slice or array but " + a[0].TypeName()));
        }
        const auto& l = a[0].AsList();
        // An empty list gives null before the bounds are looked at. Otherwise 0 <= start <= end <=
        // len must hold, and a missing start or end means the beginning or the end of the list.
        if (l.empty()) return Value();
        const int64_t len = static_cast<int64_t>(l.size());
        const int64_t start = a.size() > 1 ? ToInt64(a[1]) : 0;
        const int64_t end = a.size() > 2 ? ToInt64(a[2]) : len;
        if (start < 0 || end < start || end > len) return std::unexpected(SliceBounds());
        return Value(Value::List(l.begin() + start, l.begin() + end));
      },
      1);
  f["until"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(n, IntArg(a[0]));
        // The whole list is built in memory, so the count is limited to a million in either
        // direction.
        if (n > 1000000 || n < -1000000) return std::unexpected(Error("until: count too large"));
        Value::List out;
        // Counts from 0 towards n without including it: 3 gives 0, 1, 2 and -3 gives 0, -1, -2. A
        // step of 1 in the direction of n is sure to meet the loop's end condition.
        const int64_t step = n < 0 ? -1 : 1;
        for (int64_t i = 0; i != n; i += step) out.emplace_back(i);
        return Value(std::move(out));
      },
      1);

  // ---- dictionaries ----
  f["dict"] = Variadic(
      [](Args a) -> Result<Value> {
        Value::Map m;
        for (size_t i = 0; i < a.size(); i += 2) {
          // Keys and values alternate. A last key without a value gets the empty text, and a key
          // given twice keeps the later value.
          m[Strval(a[i])] = i + 1 < a.size() ? a[i + 1] : Value("");
        }
        return Value(std::move(m));
      },
      0);
  f["get"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(m, MapArg(a[0]));
        TRY(k, StringArg(a[1]));
        auto it = m.find(k);
        // A missing key gives the empty text, so hasKey is needed to tell it from a key that holds
        // one.
        return it == m.end() ? Value("") : it->second;
      },
      2);
  // Values are immutable here: set and unset give the changed map, and the
  // template uses that result.
  f["set"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(m, MapArg(a[0]));
        TRY(k, StringArg(a[1]));
        m[k] = a[2];
        return Value(std::move(m));
      },
      3);
  f["unset"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(m, MapArg(a[0]));
        TRY(k, StringArg(a[1]));
        m.erase(k);
        return Value(std::move(m));
      },
      2);
  f["hasKey"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(m, MapArg(a[0]));
        TRY(k, StringArg(a[1]));
        return m.contains(k);
      },
      2);
  f["keys"] = Variadic(
      [](Args a) -> Result<Value> {
        std::vector<std::string> out;
        for (const Value& v : a) {
          TRY(m, MapArg(v));
          // The keys of several maps are put one after another, so a key found in two maps appears
          // twice; uniq removes such repeats.
          for (const auto& [k, e] : m) out.push_back(k);
        }
        return Value(out);
      },
      0);
  f["values"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(m, MapArg(a[0]));
        Value::List out;
        for (const auto& [k, e] : m) out.push_back(e);
        return Value(std::move(out));
      },
      1);
  f["pick"] = Variadic(
      [](Args a) -> Result<Value> {
        TRY(m, MapArg(a[0]));
        Value::Map out;
        for (size_t i = 1; i < a.size(); ++i) {
          TRY(k, StringArg(a[i]));
          // Names that the map lacks are left out without an error.
          if (auto it = m.find(k); it != m.end()) out[k] = it->second;
        }
        return Value(std::move(out));
      },
      1);
  f["omit"] = Variadic(
      [](Args a) -> Result<Value> {
        TRY(m, MapArg(a[0]));
        for (size_t i = 1; i < a.size(); ++i) {
          TRY(k, StringArg(a[i]));
          m.erase(k);
        }
        return Value(std::move(m));
      },
      1);
  for (bool overwrite : {false, true}) {
    f[overwrite ? "mergeOverwrite" : "merge"] = Variadic(
        [overwrite](Args a) -> Result<Value> {
          TRY(dst, MapArg(a[0]));
          // Maps are merged from left to right into a copy of the first. Nested maps aside, the
          // earliest value that is not empty wins for merge, and the latest for mergeOverwrite.
          for (size_t i = 1; i < a.size(); ++i) {
            TRY(src, MapArg(a[i]));
            MergeInto(dst, src, overwrite);
          }
          return Value(std::move(dst));
        },
        1);
  }

  // ---- numbers ----
  f["add"] = Variadic(
      [](Args a) -> Result<Value> {
        uint64_t sum = 0;
        // Unsigned addition is defined to wrap, so the largest int64 plus 1 gives the smallest. A
        // call without arguments gives 0.
        for (const Value& v : a) sum += static_cast<uint64_t>(ToInt64(v));
        return Wrap(sum);
      },
      0);
  f["add1"] = Fixed(
      [](Args a) -> Result<Value> { return Wrap(static_cast<uint64_t>(ToInt64(a[0])) + 1); }, 1);
  f["sub"] = Arith([](int64_t x, int64_t y) -> Result<Value> {
    return Wrap(static_cast<uint64_t>(x) - static_cast<uint64_t>(y));
  });
  f["mul"] = Variadic(
      [](Args a) -> Result<Value> {
        uint64_t p = static_cast<uint64_t>(ToInt64(a[0]));
        for (size_t i = 1; i < a.size(); ++i) p *= static_cast<uint64_t>(ToInt64(a[i]));
        return Wrap(p);
      },
      1);
  f["div"] = Arith([](int64_t x, int64_t y) -> Result<Value> {
    if (y == 0) return std::unexpected(Error("runtime error: integer divide by zero"));
    // The quotient of the smallest int64 and -1 does not fit an int64, and the plain division
    // would be undefined. The divisor -1 is therefore handled as a negation that wraps; mod
    // answers 0 for it for the same reason.
    if (y == -1) return Wrap(0 - static_cast<uint64_t>(x));
    return x / y;
  });
  f["mod"] = Arith([](int64_t x, int64_t y) -> Result<Value> {
    if (y == 0) return std::unexpected(Error("runtime error: integer divide by zero"));
    if (y == -1) return int64_t{0};
    return x % y;
  });
  f["max"] = Variadic(
      [](Args a) -> Result<Value> {
        // Arguments are compared after conversion to int64, so the result is an integer whatever
        // was passed. min works the same way.
        int64_t m = ToInt64(a[0]);
        for (size_t i = 1; i < a.size(); ++i) m = std::max(m, ToInt64(a[i]));
        return m;
      },
      1);
  f["min"] = Variadic(
      [](Args a) -> Result<Value> {
        int64_t m = ToInt64(a[0]);
        for (size_t i = 1; i < a.size(); ++i) m = std::min(m, ToInt64(a[i]));
        return m;
      },
      1);
  f["int"] = Fixed([](Args a) -> Result<Value> { return ToInt64(a[0]); }, 1);
  f["int64"] = Fixed([](Args a) -> Result<Value> { return ToInt64(a[0]); }, 1);
  f["float64"] = Fixed([](Args a) -> Result<Value> { return ToFloat64(a[0]); }, 1);
  f["atoi"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(s, StringArg(a[0]));
        int64_t n = 0;
        const char* b = s.data();
        // One sign at most; a number out of range gives the nearest int64,
        // as the well-known atoi of templates does.
        if (!s.empty() && s[0] == '+' && (s.size() == 1 || s[1] != '-')) ++b;
        // from_chars reads a minus sign but no plus, which is why b may step over one. For +-5 it
        // does not, so parsing stops at once and the result is 0.
        auto res = std::from_chars(b, s.data() + s.size(), n);
        // The number must use up the whole text, so 12x gives 0. This can be tested before the
        // range, since from_chars moves ptr past the digits even when the value is too large.
        if (s.empty() || res.ptr != s.data() + s.size()) return int64_t{0};
        if (res.ec == std::errc::result_out_of_range) {
          return s[0] == '-' ? std::numeric_limits<int64_t>::min()
                             : std::numeric_limits<int64_t>::max();
        }
        // A lone + leaves nothing to parse, which from_chars reports as invalid with ptr already
        // at the end, so the check on ptr does not catch it.
        if (res.ec != std::errc()) return int64_t{0};
        return n;
      },
      1);

  // ---- encodings ----
  f["b64enc"] = Strings(1, [](auto& s) { return Base64Encode(s[0]); });
  f["b64dec"] = Strings(1, [](auto& s) {
    auto d = Base64Decode(s[0]);
    // A text that is no Base64 gives the decoder's complaint, not a failure.
    return d ? *d : d.error().text();
  });
  f["toJson"] = Fixed(
      [](Args a) -> Result<Value> {
        auto j = json::Write(a[0]);
        return j ? *j : std::string();
      },
      1);
  f["toPrettyJson"] = Fixed(
      [](Args a) -> Result<Value> {
        auto j = json::Write(a[0], {.escape_html = true, .indent = "  "});
        return j ? *j : std::string();
      },
      1);
  f["toRawJson"] = Fixed(
      [](Args a) -> Result<Value> {
        auto j = json::Write(a[0], {.escape_html = false, .indent = ""});
        return j ? *j : std::string();
      },
      1);
  f["sha256sum"] = Strings(1, [](auto& s) { return digest::Sha256Hex(s[0]); });

  // ---- semantic versions ----
  f["semver"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(s, StringArg(a[0]));
        // A text that does not parse as a version is an error here; semverCompare also fails on a
        // constraint that does not parse.
        TRY(v, semver::NewVersion(s));
        return SemverValue(v);
      },
      1);
  f["semverCompare"] = Fixed(
      [](Args a) -> Result<Value> {
        TRY(cs, StringArg(a[0]));
        TRY(vs, StringArg(a[1]));
        TRY(c, semver::Constraints::Parse(cs));
        TRY(v, semver::NewVersion(vs));
        return c.Check(v);
      },
      2);

  // ---- points in time ----
  auto clock = std::make_shared<const Calendar>(options);
  // The functions that need the time hold the Calendar through a shared pointer, so it lives as
  // long as one of them does, and they use one zone cache.
  f["now"] = Fixed(
      [clock](Args) -> Result<Value> {
        return FormatTime(clock->Now(), clock->Local(), kDefaultLayout);
      },
      0);
  f["date"] = Fixed(
      [clock](Args a) -> Result<Value> {
        TRY(layout, StringArg(a[0]));
        TRY(t, clock->Arg(a[1]));
        // The result is shown in the local zone even when the text named another one; dateInZone
        // takes the zone as an argument.
        return FormatTime(t, clock->Local(), layout);
      },
      2);
  auto in_zone = Fixed(
      [clock](Args a) -> Result<Value> {
        TRY(layout, StringArg(a[0]));
        TRY(t, clock->Arg(a[1]));
        TRY(zone, StringArg(a[2]));
        // Named turns a zone it cannot read into UTC, so a misspelled name gives a time in UTC and
        // no error.
        return FormatTime(t, clock->Named(zone), layout);
      },
      3);
  f["dateInZone"] = in_zone;
  f["date_in_zone"] = in_zone;
  f["htmlDate"] = Fixed(
      [clock](Args a) -> Result<Value> {
        TRY(t, clock->Arg(a[0]));
        return FormatTime(t, clock->Local(), "2006-01-02");
      },
      1);
  f["htmlDateInZone"] = Fixed(
      [clock](Args a) -> Result<Value> {
        TRY(t, clock->Arg(a[0]));
        TRY(zone, StringArg(a[1]));
        return FormatTime(t, clock->Named(zone), "2006-01-02");
      },
      2);
  f["unixEpoch"] = Fixed(
      [clock](Args a) -> Result<Value> {
        TRY(t, clock->Arg(a[0]));
        // Parts of a second are dropped, and the result is a text, not a number.
        return std::to_string(t.sec);
      },
      1);
  // dateModify "-1.5h" t: t moved by a duration, in t's zone; a duration
  // that does not parse leaves t as it is (mustDateModify fails instead).
  for (bool must : {false, true}) {
    const Function modify = Fixed(
        [clock, must](Args a) -> Result<Value> {
          TRY(text, StringArg(a[0]));
          // A point in time that cannot be read is an error in both variants; only a bad duration
          // is passed over without must.
          TRY(z, clock->ZonedArg(a[1]));
          auto d = ParseDuration(text);
          if (!d && must) return std::unexpected(d.error());
          if (d) z.t = Add(z.t, *d);
          return FormatTime(z.t, z.zone, kDefaultLayout);
        },
        2);
    f[must ? "mustDateModify" : "dateModify"] = modify;
    f[must ? "must_date_modify" : "date_modify"] = modify;
  }
  // toDate layout text: the text read with a layout in the local zone; one
  // that does not read is the zero time (mustToDate fails instead).
  for (bool must : {false, true}) {
    f[must ? "mustToDate" : "toDate"] = Fixed(
        [clock, must](Args a) -> Result<Value> {
          TRY(layout, StringArg(a[0]));
          TRY(text, StringArg(a[1]));
          Zone zone;
          // zone is handed to the parser to be filled in, and the time is then printed in that
          // zone.
          auto t = ParseLayout(layout, text, clock->Local(), &zone);
          if (!t) {
            if (must) return std::unexpected(t.error());
            return FormatTime(kZeroTime, Zone(), kDefaultLayout);
          }
          return FormatTime(*t, zone, kDefaultLayout);
        },
        2);
  }
  // ago t: the time since t, to the second.
  f["ago"] = Fixed(
      [clock](Args a) -> Result<Value> {
        auto t = clock->Arg(a[0]);
        // A value that cannot be read as a point in time counts as now, which gives a duration of
        // about zero and no error.
        const Instant then = t ? *t : clock->Now();
        return Duration{RoundToSecond(Since(clock->Now(), then))}.String();
      },
      1);
  // duration n: n seconds as a duration ("95" is 1m35s).
  f["duration"] = Fixed(
      [](Args a) -> Result<Value> {
        int64_t n = 0;
        if (a[0].IsInt()) {
          n = a[0].AsInt();
        } else if (a[0].IsString()) {
          n = ParseIntClamped(a[0].AsString());
        }
        // The product wraps when it leaves the int64 range. Values that are neither integers nor
        // texts count as 0 seconds.
        return Duration{Wrap(static_cast<uint64_t>(n) * static_cast<uint64_t>(Duration::kSecond))}
            .String();
      },
      1);
  // durationRound d: the duration (or the time since a point in time) in its
  // largest whole unit: "2h", "3mo", "1y".
  f["durationRound"] = Fixed(
      [clock](Args a) -> Result<Value> {
        int64_t d = 0;
        // A whole number is taken as nanoseconds here, while duration takes seconds.
        if (a[0].IsInt()) {
          d = a[0].AsInt();
        } else if (a[0].IsString()) {
          // A text is tried as a duration first and as a point in time second. One that is neither
          // leaves d at 0 and gives 0s.
          if (auto parsed = ParseDuration(a[0].AsString())) {
            d = parsed->ns;
          } else if (auto t = ParseTime(a[0].AsString())) {
            d = Since(clock->Now(), *t);
          }
        }
        return RoundedDuration(d);
      },
      1);

  // The order matters: AddMore copies list from the entries above, and AddAliases looks its
  // targets up by name, so it comes last.
  AddMore(f);
  AddText(f);
  AddNumbers(f);
  AddCrypto(f);
  AddSystem(f);
  AddURL(f);
  AddAliases(f);
  return f;
}

}  // namespace nuvra::tmplfuncs
