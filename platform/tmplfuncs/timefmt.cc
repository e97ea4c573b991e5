/*
 * Turns instants into text and text into instants, under layouts written as a sample date, and
 * works out the UTC offset in force in a time zone. Zones are built from TZif data, a POSIX TZ
 * rule or a fixed offset; Zone::Lookup then picks the offset from the transition table, or from
 * the rule once the table has run out. FormatTime and ParseLayout both walk a layout with
 * NextChunk, so writing and reading recognise the same elements. Calendar work goes through
 * DaysFromCivil and CivilFromDays, which count days from 1970-01-01. No call keeps mutable state
 * for the next.
 */
#include "platform/tmplfuncs/timefmt.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>

#include "base/format.h"

namespace nuvra::tmplfuncs {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
// Indexed by month minus one. The three-letter forms are cut from the front of these names, both
// when writing and when reading.
constexpr const char* kMonths[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};
// Sunday is index 0, which matches the weekday arithmetic in FormatTime and RuleTime.
constexpr const char* kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};

// Rounds toward minus infinity where plain division rounds toward zero. One second before the
// epoch must fall on day -1, not day 0: -1 / 86400 is 0, and the correction makes it -1.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day comes last, where it shifts no other month.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // Day of the March-based year, from 0. The fraction 153/5 reproduces the 31 and 30 day pattern
  // from March on: for 1 January it gives (153 * 10 + 2) / 5 = 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 moves day 0 to the epoch. For 1970-01-01 the era is
  // 4 and doe is 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day;
};
// Inverse of DaysFromCivil. It shifts to the March-based count, splits off the 400-year era with
// FloorDiv so that days before the epoch work too, and then recovers year, day of year and month
// from the remainder.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes out the leap days gathered so far before dividing by 365; without that the last days of
  // a year would spill into the next one.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted with the previous March-based year, so they get the year
  // added back.
  return {yoe + era * 400 + (m <= 2), m, d};
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }
// The month must be 1 to 12, since it indexes the table directly; callers check it before they
// call.
int DaysIn(int m, int64_t y) {
  static constexpr int kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kLen[m - 1];
}

// ---- POSIX TZ rules ----

struct RuleDay {
  char kind = 'M';  // 'J' (1..365, no Feb 29), 'N' (0..365), 'M' (month.week.day)
  int day = 0, week = 0, mon = 0;
  int64_t time = 7200;  // seconds after local midnight
};

// A parsed POSIX TZ string. The text counts offsets as positive west of Greenwich, so ParseRule
// negates them on the way in: "EST5EDT" gives -18000 and -14400. The start, end and dst fields
// have meaning when has_dst is set.
struct Rule {
  std::string std_name, dst_name;
  int32_t std_off = 0, dst_off = 0;  // east of UTC
  bool has_dst = false;
  RuleDay start, end;
};

// Takes a zone name off the front of s. The form in angle brackets may hold digits and signs, as
// in "<+03>-3"; the bare form is a run of at least three ASCII letters and ends at the first other
// character, where the offset begins.
bool ParseName(std::string_view& s, std::string& name) {
  if (!s.empty() && s[0] == '<') {
    const size_t e = s.find('>');
    if (e == std::string_view::npos) return false;
    name = std::string(s.substr(1, e - 1));
    s.remove_prefix(e + 1);
    return !name.empty();
  }
  size_t i = 0;
  while (i < s.size() && ((s[i] >= 'a' && s[i] <= 'z') || (s[i] >= 'A' && s[i] <= 'Z'))) ++i;
  if (i < 3) return false;
  name = std::string(s.substr(0, i));
  s.remove_prefix(i);
  return true;
}

// Takes an unsigned number off the front of s and fails when there is no digit or the value passes
// max. A failure leaves s where it was, though out has been overwritten.
bool ParseNum(std::string_view& s, int64_t& out, int64_t max) {
  size_t i = 0;
  out = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    out = out * 10 + (s[i] - '0');
    // Tested after each digit, so a long run of digits is refused before out can overflow.
    if (out > max) return false;
    ++i;
  }
  if (i == 0) return false;
  s.remove_prefix(i);
  return true;
}

// [+-]hh[:mm[:ss]] in seconds.
bool ParseClock(std::string_view& s, int64_t& out, int64_t max_hours) {
  int64_t sign = 1;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    if (s[0] == '-') sign = -1;
    s.remove_prefix(1);
  }
  int64_t h = 0, m = 0, sec = 0;
  if (!ParseNum(s, h, max_hours)) return false;
  if (!s.empty() && s[0] == ':') {
    s.remove_prefix(1);
    if (!ParseNum(s, m, 59)) return false;
    if (!s.empty() && s[0] == ':') {
      s.remove_prefix(1);
      if (!ParseNum(s, sec, 59)) return false;
    }
  }
  // The sign covers the whole clock value, not just the hours: "-3:30" is -(10800 + 1800) =
  // -12600.
  out = sign * (h * 3600 + m * 60 + sec);
  return true;
}

// Reads Jn, Mm.w.d or a bare n, each with an optional "/time". The ranges enforced here are what
// let RuleTime use the fields unchecked, since the month later indexes a table.
bool ParseRuleDay(std::string_view& s, RuleDay& r) {
  int64_t n = 0;
  if (s.empty()) return false;
  if (s[0] == 'J') {
    s.remove_prefix(1);
    if (!ParseNum(s, n, 365) || n < 1) return false;
    r.kind = 'J';
    r.day = static_cast<int>(n);
  } else if (s[0] == 'M') {
    s.remove_prefix(1);
    int64_t w = 0, d = 0;
    if (!ParseNum(s, n, 12) || n < 1 || s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
    if (!ParseNum(s, w, 5) || w < 1 || s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
    if (!ParseNum(s, d, 6)) return false;
    r.kind = 'M';
    r.mon = static_cast<int>(n);
    r.week = static_cast<int>(w);
    r.day = static_cast<int>(d);
  } else {
    if (!ParseNum(s, n, 365)) return false;
    r.kind = 'N';
    r.day = static_cast<int>(n);
  }
  // Two in the morning is the time when none is written. It is set again here so that a reused
  // RuleDay does not keep an older value.
  r.time = 7200;
  if (!s.empty() && s[0] == '/') {
    s.remove_prefix(1);
    // Up to 167 hours are accepted, one short of a week, and a sign is allowed.
    if (!ParseClock(s, r.time, 167)) return false;
  }
  return true;
}

// Reads a complete rule: standard name and offset, then optionally a summer name, its offset and
// the two change dates. The whole string must be consumed; text left over makes it fail. On
// failure r may be partly filled.
bool ParseRule(std::string_view s, Rule& r) {
  int64_t off = 0;
  if (!ParseName(s, r.std_name) || !ParseClock(s, off, 24)) return false;
  r.std_off = static_cast<int32_t>(-off);
  if (s.empty()) return true;
  if (!ParseName(s, r.dst_name)) return false;
  r.has_dst = true;
  // Summer time is one hour ahead of standard unless the text gives its own offset.
  r.dst_off = r.std_off + 3600;
  // A comma here means the dates follow at once, so the hour assumed above stands.
  if (!s.empty() && s[0] != ',') {
    if (!ParseClock(s, off, 24)) return false;
    r.dst_off = static_cast<int32_t>(-off);
  }
  if (s.empty()) {
    // The rule the United States used when no dates are given.
    s = ",M3.2.0,M11.1.0";
  }
  if (s[0] != ',') return false;
  s.remove_prefix(1);
  if (!ParseRuleDay(s, r.start) || s.empty() || s[0] != ',') return false;
  s.remove_prefix(1);
  return ParseRuleDay(s, r.end) && s.empty();
}

// Seconds from the start of the year (UTC) at which the rule's day and time
// fall, given the offset in force before the change.
int64_t RuleTime(int64_t year, const RuleDay& r, int32_t off) {
  int64_t yday = 0;  // 0-based
  switch (r.kind) {
    case 'J':
      yday = r.day - 1;
      // Kind 'J' does not count 29 February, so from J60, which is 1 March, a leap year pushes the
      // day on by one.
      if (IsLeap(year) && r.day >= 60) ++yday;
      break;
    case 'N':
      yday = r.day;
      break;
    default: {
      const int64_t first = DaysFromCivil(year, r.mon, 1);
      const int wd_first = static_cast<int>(((first % 7) + 7 + 4) % 7);  // 1970-01-01 was Thursday
      // Finds the first wanted weekday of the month, then steps on by weeks. For M3.2.0 in 2024, 1
      // March is a Friday (5), so (0 - 5 + 7) % 7 + 1 + 7 = 10, the second Sunday. Week 5 may
      // overshoot the month, and the loop below then steps back: M10.5.0 in 2024 gives 34, then
      // 27.
      int d = (r.day - wd_first + 7) % 7 + 1 + (r.week - 1) * 7;
      while (d > DaysIn(r.mon, year)) d -= 7;
      yday = DaysFromCivil(year, r.mon, d) - DaysFromCivil(year, 1, 1);
    }
  }
  // Subtracting the offset turns local time into UTC: 02:00 at offset -18000 becomes 07:00 UTC.
  return yday * kSecondsPerDay + r.time - off;
}

// Decides which side of the yearly changes sec falls on, working in seconds from the start of its
// UTC year. A rule without summer time gives the standard type straight away.
ZoneType RuleLookup(const Rule& r, int64_t sec) {
  ZoneType std_type{r.std_off, false, r.std_name};
  if (!r.has_dst) return std_type;
  ZoneType dst_type{r.dst_off, true, r.dst_name};
  // Seconds into the year from the day count, never from the year's start
  // in seconds: near the ends of the range that start is not representable.
  const int64_t days = FloorDiv(sec, kSecondsPerDay);
  const int64_t year = CivilFromDays(days).year;
  int64_t daySec = sec % kSecondsPerDay;
  // The remainder takes the sign of sec, so it is lifted into 0 to 86399 to agree with the floored
  // day: sec -1 is day -1, second 86399.
  if (daySec < 0) daySec += kSecondsPerDay;
  const int64_t ysec = (days - DaysFromCivil(year, 1, 1)) * kSecondsPerDay + daySec;
  // Each change is stated in the clock in force just before it, so the start is read with the
  // standard offset and the end with the summer one.
  const int64_t start = RuleTime(year, r.start, r.std_off);
  const int64_t end = RuleTime(year, r.end, r.dst_off);
  // The start second already belongs to summer time and the end second no longer does.
  if (start < end) return ysec >= start && ysec < end ? dst_type : std_type;
  // Southern hemisphere: summer time spans the turn of the year.
  return ysec >= end && ysec < start ? std_type : dst_type;
}

// ---- TZif ----

class Reader {
 public:
  explicit Reader(std::string_view d) : d_(d) {}
  bool Bytes(size_t n, std::string_view& out) {
    if (d_.size() < n) return false;
    out = d_.substr(0, n);
    d_.remove_prefix(n);
    return true;
  }
  // Reads a big-endian number. Four bytes are sign-extended, as 32-bit times and offsets may be
  // negative; one byte comes out as 0 to 255, and eight bytes keep their two's complement value.
  bool Big(int width, int64_t& out) {
    std::string_view b;
    if (!Bytes(width, b)) return false;
    uint64_t v = 0;
    for (char c : b) v = (v << 8) | static_cast<unsigned char>(c);
    out = width == 4 ? static_cast<int32_t>(static_cast<uint32_t>(v)) : static_cast<int64_t>(v);
    return true;
  }
  std::string_view rest() const { return d_; }

 private:
  std::string_view d_;
};

Error BadData() { return Error("time: invalid location data", ErrorKind::kInvalid); }

}  // namespace

// Builds a zone with no transition table, which makes Lookup answer from the rule. The text is
// parsed here to reject a bad rule early, and it is the text that is kept; Lookup parses it again
// on each call that needs it.
Result<Zone> Zone::FromRule(std::string_view rule, std::string name) {
  Rule r;
  if (!ParseRule(rule, r)) return std::unexpected(BadData());
  Zone z;
  z.name_ = std::move(name);
  z.rule_ = std::string(rule);
  z.types_ = {ZoneType{r.std_off, false, r.std_name}};
  return z;
}

// Reads the header, skips to the 64-bit block when there is one, then takes the transition times,
// their type indexes, the types, the abbreviation text and the footer rule in that order. The
// order is fixed by the format, because the sections carry no markers and are found by their
// counts alone.
Result<Zone> Zone::FromTZif(std::string_view data, std::string name) {
  Reader rd(data);
  std::string_view magic, rest;
  if (!rd.Bytes(4, magic) || magic != "TZif" || !rd.Bytes(16, rest)) {
    return std::unexpected(BadData());
  }
  const char version = rest[0];
  int width = 4;
  auto counts = [&](int64_t c[6]) {
    for (int i = 0; i < 6; ++i) {
      // The cap bounds both the vectors sized from these counts and the sums of section lengths
      // below, which therefore cannot overflow.
      if (!rd.Big(4, c[i]) || c[i] < 0 || c[i] > 100000) return false;
    }
    return true;
  };
  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  int64_t c[6];
  if (!counts(c)) return std::unexpected(BadData());
  // Version 1 files hold a zero byte here, which sorts below '2', and keep the 4-byte width.
  if (version >= '2') {
    // Skip the 32-bit block for the 64-bit one that follows it.
    const int64_t skip = c[3] * 5 + c[4] * 6 + c[5] + c[2] * 8 + c[1] + c[0];
    std::string_view ignored;
    if (!rd.Bytes(static_cast<size_t>(skip), ignored) || !rd.Bytes(4, magic) || magic != "TZif" ||
        !rd.Bytes(16, rest) || !counts(c)) {
      return std::unexpected(BadData());
    }
    width = 8;
  }
  const int64_t timecnt = c[3], typecnt = c[4], charcnt = c[5];
  // Lookup falls back on types_.front(), so a zone needs at least one type.
  if (typecnt == 0) return std::unexpected(BadData());
  Zone z;
  z.name_ = std::move(name);
  z.trans_.resize(timecnt);
  z.trans_type_.resize(timecnt);
  for (auto& t : z.trans_) {
    if (!rd.Big(width, t)) return std::unexpected(BadData());
  }
  for (auto& i : z.trans_type_) {
    int64_t v;
    if (!rd.Big(1, v)) return std::unexpected(BadData());
    v &= 0xFF;
    // Lookup indexes types_ with this value unchecked, so an index past the types is refused here.
    if (v >= typecnt) return std::unexpected(BadData());
    i = static_cast<uint8_t>(v);
  }
  struct RawType {
    int64_t off, dst, idx;
  };
  // The raw types are held back because their abbreviations are positions in a text section that
  // comes after them.
  std::vector<RawType> raw(typecnt);
  for (auto& t : raw) {
    if (!rd.Big(4, t.off) || !rd.Big(1, t.dst) || !rd.Big(1, t.idx)) {
      return std::unexpected(BadData());
    }
    t.dst &= 0xFF;
    t.idx &= 0xFF;
  }
  std::string_view chars;
  if (!rd.Bytes(charcnt, chars)) return std::unexpected(BadData());
  z.types_.clear();
  for (const auto& t : raw) {
    if (t.idx >= charcnt && charcnt > 0) return std::unexpected(BadData());
    std::string_view a = charcnt > 0 ? chars.substr(t.idx) : std::string_view();
    // Abbreviations are packed together and end in a zero byte. Types may point into the same
    // text, even at the tail of another name.
    a = a.substr(0, a.find('\0'));
    z.types_.push_back(ZoneType{static_cast<int32_t>(t.off), t.dst != 0, std::string(a)});
  }
  std::string_view ignored;
  // Leap records and the indicator bytes are not used, so leap seconds do not affect any lookup.
  // They still have to be passed over for the footer to be next.
  if (!rd.Bytes(static_cast<size_t>(c[2] * (width + 4) + c[1] + c[0]), ignored)) {
    return std::unexpected(BadData());
  }
  if (width == 8) {
    // The footer: "\n" rule "\n".
    std::string_view f = rd.rest();
    if (f.size() >= 2 && f[0] == '\n') {
      f.remove_prefix(1);
      f = f.substr(0, f.find('\n'));
      Rule r;
      // A footer that does not parse is dropped and the zone works from its table alone.
      if (!f.empty() && ParseRule(f, r)) z.rule_ = std::string(f);
    }
  }
  // Lookup searches the times by bisection, which needs ascending order. Equal times are accepted.
  if (!std::is_sorted(z.trans_.begin(), z.trans_.end())) return std::unexpected(BadData());
  return z;
}

// Finds the offset, summer flag and abbreviation in force at a UTC second. Three ranges are
// handled apart: before the first transition, between transitions, and from the last one onward,
// where the rule takes over if there is one.
ZoneType Zone::Lookup(int64_t sec) const {
  if (trans_.empty() || sec < trans_.front()) {
    if (trans_.empty() && !rule_.empty()) {
      Rule r;
      if (ParseRule(rule_, r)) return RuleLookup(r, sec);
    }
    // Before the first known change, the first type that is not summer time applies; if there is
    // none, the first type does.
    for (const auto& t : types_) {
      if (!t.isdst) return t;
    }
    return types_.front();
  }
  const auto it = std::upper_bound(trans_.begin(), trans_.end(), sec);
  // upper_bound gives the first transition after sec, so the one before it is in force, and a
  // transition applies from its own second. The check at the top ensures that sec is not before
  // the first entry, so i cannot wrap below zero.
  const size_t i = static_cast<size_t>(it - trans_.begin()) - 1;
  if (i == trans_.size() - 1 && !rule_.empty()) {
    Rule r;
    if (ParseRule(rule_, r)) return RuleLookup(r, sec);
  }
  return types_[trans_type_[i]];
}

Zone Zone::Fixed(int32_t offset, std::string abbrev) {
  Zone z;
  // The abbreviation is copied here first and moved into the name afterwards; the other order
  // would leave the type without its text.
  z.types_ = {ZoneType{offset, false, abbrev}};
  z.name_ = std::move(abbrev);
  return z;
}

// Finds the offset an abbreviation stands for. unixSec is a wall-clock reading counted as if it
// were UTC, which is why each candidate's own offset is subtracted before the zone is asked.
std::optional<int32_t> Zone::LookupName(std::string_view abbrev, int64_t unixSec) const {
  std::vector<ZoneType> types = types_;
  if (Rule r; !rule_.empty() && ParseRule(rule_, r)) {
    // The rule can bring in names that the table's types lack, so its types join the candidates.
    types.push_back({r.std_off, false, r.std_name});
    if (r.has_dst) types.push_back({r.dst_off, true, r.dst_name});
  }
  // The same letters may have meant different offsets over the years, so a type whose abbreviation
  // is really in use at that moment wins. The second loop settles for a type that merely has the
  // name.
  for (const ZoneType& t : types) {
    if (t.abbrev == abbrev && Lookup(unixSec - t.offset).abbrev == abbrev) return t.offset;
  }
  for (const ZoneType& t : types) {
    if (t.abbrev == abbrev) return t.offset;
  }
  return std::nullopt;
}

// Loads a named zone file below dir. An empty name and "UTC" give the default zone without
// touching the disk; a file that cannot be read and one that does not parse report the same error.
Result<Zone> LoadZone(std::string_view name, const std::string& dir) {
  if (name.empty() || name == "UTC") return Zone();
  bool dotdot = false;
  for (size_t i = 0; i + 1 < name.size(); ++i) {
    // Two dots count only as a complete path component: "a/../b" is refused while "a..b" is not.
    if (name[i] == '.' && name[i + 1] == '.' && (i == 0 || name[i - 1] == '/') &&
        (i + 2 == name.size() || name[i + 2] == '/')) {
      dotdot = true;
    }
  }
  if (dotdot || name == ".." || name[0] == '/' || name[0] == '\\' ||
      name.find('\0') != std::string_view::npos) {
    return std::unexpected(Error("time: invalid location name", ErrorKind::kInvalid));
  }
  std::ifstream in(dir + "/" + std::string(name), std::ios::binary);
  std::string data;
  if (in) {
    // Zone files are a few kilobytes; anything far larger is not one.
    data.resize(1 << 20);
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<size_t>(in.gcount()));
  }
  // A file shorter than the buffer ends the read with both the fail and the end-of-file state set,
  // which is the normal case. Failure without end-of-file, as when the file did not open, is the
  // real error.
  if (!in && !in.eof()) {
    return std::unexpected(Error("unknown time zone " + std::string(name), ErrorKind::kNotExist));
  }
  auto z = Zone::FromTZif(data, std::string(name));
  if (!z) {
    return std::unexpected(Error("unknown time zone " + std::string(name), ErrorKind::kNotExist));
  }
  return z;
}

// Tells an unset TZ, which means the system's /etc/localtime, from an empty one, which means UTC.
// Whatever cannot be resolved ends as the default zone rather than an error.
Zone LocalZone(const std::string& dir) {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr) {
    std::ifstream in("/etc/localtime", std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto z = Zone::FromTZif(data, "Local")) return *z;
    return Zone();
  }
  std::string_view name(tz);
  if (!name.empty() && name[0] == ':') name.remove_prefix(1);
  if (name.empty() || name == "UTC") return Zone();
  // A zone file is tried before a rule, so a value such as "EST5EDT", which can be either, comes
  // from the file when dir has one.
  if (auto z = LoadZone(name, dir)) return *z;
  if (auto z = Zone::FromRule(name, "Local")) return *z;
  return Zone();
}

namespace {

// The layout elements NextChunk can recognise. "Zero" forms are padded with zeros and "Under"
// forms with blanks; the ISO8601 forms write Z for offset zero where the Num forms write digits.
// kFracSecond0 keeps trailing zeros and kFracSecond9 drops them.
enum Std {
  kNone,
  kLongMonth,
  kMonth,
  kNumMonth,
  kZeroMonth,
  kLongWeekDay,
  kWeekDay,
  kDay,
  kUnderDay,
  kZeroDay,
  kUnderYearDay,
  kZeroYearDay,
  kHour,
  kHour12,
  kZeroHour12,
  kMinute,
  kZeroMinute,
  kSecond,
  kZeroSecond,
  kLongYear,
  kYear,
  kPM,
  kpm,
  kTZ,
  kISO8601TZ,
  kISO8601SecondsTZ,
  kISO8601ShortTZ,
  kISO8601ColonTZ,
  kISO8601ColonSecondsTZ,
  kNumTZ,
  kNumSecondsTz,
  kNumShortTZ,
  kNumColonTZ,
  kNumColonSecondsTZ,
  kFracSecond0,
  kFracSecond9,
};

// One step through a layout: literal text, the element after it, and what remains. The views point
// into the layout, so it must outlive the chunk. ParseLayout relies on prefix, element and suffix
// joining up to the exact layout to recover the element's own text.
struct Chunk {
  std::string_view prefix;
  Std std = kNone;
  std::string_view suffix;
  int digits = 0;  // fractional seconds
  char sep = '.';  // fractional seconds
};

// Keeps "Jan" and "Mon" from being found inside longer words: in "Month" the "Mon" is followed by
// a lower-case letter and stays literal.
bool StartsLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

// Returns the leftmost element. Where several begin alike, the longer spelling is tested first, or
// a shorter one would take its opening characters and leave the rest as literal text. A layout
// without elements comes back whole as the prefix, with kNone.
Chunk NextChunk(std::string_view l) {
  auto at = [&](size_t i, std::string_view w) { return l.substr(i, w.size()) == w; };
  for (size_t i = 0; i < l.size(); ++i) {
    auto ret = [&](Std s, size_t len) { return Chunk{l.substr(0, i), s, l.substr(i + len)}; };
    switch (l[i]) {
      case 'J':
        if (at(i, "Jan")) {
          if (at(i, "January")) return ret(kLongMonth, 7);
          if (!StartsLower(l.substr(i + 3))) return ret(kMonth, 3);
        }
        break;
      case 'M':
        if (at(i, "Mon")) {
          if (at(i, "Monday")) return ret(kLongWeekDay, 6);
          if (!StartsLower(l.substr(i + 3))) return ret(kWeekDay, 3);
        }
        if (at(i, "MST")) return ret(kTZ, 3);
        break;
      case '0':
        if (i + 1 < l.size() && l[i + 1] >= '1' && l[i + 1] <= '6') {
          // Position follows the second digit: "01" is the month, "02" the day, "03" the hour,
          // "04" the minute, "05" the second and "06" the year.
          static constexpr Std k0x[] = {kZeroMonth,  kZeroDay,    kZeroHour12,
                                        kZeroMinute, kZeroSecond, kYear};
          return ret(k0x[l[i + 1] - '1'], 2);
        }
        if (at(i, "002")) return ret(kZeroYearDay, 3);
        break;
      case '1':
        // Without this test first, "15" would be read as a month "1" followed by a literal 5.
        if (at(i, "15")) return ret(kHour, 2);
        return ret(kNumMonth, 1);
      case '2':
        if (at(i, "2006")) return ret(kLongYear, 4);
        return ret(kDay, 1);
      case '_':
        if (at(i, "_2")) {
          // In "_2006" the underscore is literal and the year follows; taken as "_2" it would lose
          // the year's first digit. The underscore therefore goes into the prefix.
          if (at(i + 1, "2006")) return Chunk{l.substr(0, i + 1), kLongYear, l.substr(i + 5)};
          return ret(kUnderDay, 2);
        }
        if (at(i, "__2")) return ret(kUnderYearDay, 3);
        break;
      case '3':
        return ret(kHour12, 1);
      case '4':
        return ret(kMinute, 1);
      case '5':
        return ret(kSecond, 1);
      case 'P':
        if (at(i, "PM")) return ret(kPM, 2);
        break;
      case 'p':
        if (at(i, "pm")) return ret(kpm, 2);
        break;
      case '-':
        if (at(i, "-070000")) return ret(kNumSecondsTz, 7);
        if (at(i, "-07:00:00")) return ret(kNumColonSecondsTZ, 9);
        if (at(i, "-0700")) return ret(kNumTZ, 5);
        if (at(i, "-07:00")) return ret(kNumColonTZ, 6);
        if (at(i, "-07")) return ret(kNumShortTZ, 3);
        break;
      case 'Z':
        if (at(i, "Z070000")) return ret(kISO8601SecondsTZ, 7);
        if (at(i, "Z07:00:00")) return ret(kISO8601ColonSecondsTZ, 9);
        if (at(i, "Z0700")) return ret(kISO8601TZ, 5);
        if (at(i, "Z07:00")) return ret(kISO8601ColonTZ, 6);
        if (at(i, "Z07")) return ret(kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        // A separator followed by a run of one digit, 0 or 9, is a fraction, and the length of the
        // run is its precision. In "04.05" the run of zeros stops at a 5, so the point stays
        // literal and "05" is found next as the seconds.
        if (i + 1 < l.size() && (l[i + 1] == '0' || l[i + 1] == '9')) {
          const char ch = l[i + 1];
          size_t j = i + 1;
          while (j < l.size() && l[j] == ch) ++j;
          // Only a run of digits that ends here is a fraction of a second.
          if (j >= l.size() || l[j] < '0' || l[j] > '9') {
            Chunk c{l.substr(0, i), ch == '0' ? kFracSecond0 : kFracSecond9, l.substr(j)};
            c.digits = static_cast<int>(j - (i + 1));
            c.sep = l[i];
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  return Chunk{l, kNone, {}};
}

// Width counts digits and leaves out the sign, so -5 at width 2 becomes "-05". Longer numbers are
// not cut.
void AppendInt(std::string& out, int64_t x, int width) {
  if (x < 0) {
    out += '-';
    x = -x;
  }
  const std::string d = std::to_string(x);
  for (int i = static_cast<int>(d.size()); i < width; ++i) out += '0';
  out += d;
}

}  // namespace

// Writes t as seen in zone. The date and time fields are worked out once, and the loop then copies
// literal text and fills in elements until the layout is used up.
std::string FormatTime(Instant t, const Zone& zone, std::string_view layout) {
  // Points in time billions of years away are written as the nearest one the
  // calendar arithmetic below can hold without overflowing.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 2;
  t.sec = std::clamp(t.sec, -kLimit, kLimit);
  const ZoneType zt = zone.Lookup(t.sec);
  // Local time is treated as a count of seconds in its own right, so the plain day and date
  // arithmetic gives wall-clock fields.
  const int64_t local = t.sec + zt.offset;
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t sod = local - days * kSecondsPerDay;
  const Civil c = CivilFromDays(days);
  const int hour = static_cast<int>(sod / 3600), min = static_cast<int>(sod / 60 % 60),
            sec = static_cast<int>(sod % 60);
  // Day 0 was a Thursday, index 4. Adding 7 before the second remainder keeps the result from
  // going negative for days before it.
  const int wday = static_cast<int>(((days % 7) + 7 + 4) % 7);
  const int yday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1)) + 1;

  std::string out;
  while (!layout.empty()) {
    const Chunk ch = NextChunk(layout);
    // Appended before the test for kNone, so that literal text at the end of the layout is written
    // too.
    out += ch.prefix;
    if (ch.std == kNone) break;
    layout = ch.suffix;
    switch (ch.std) {
      case kYear:
        // The double remainder keeps years below zero within 0 to 99: year -1 gives 99.
        AppendInt(out, ((c.year % 100) + 100) % 100, 2);
        break;
      case kLongYear:
        AppendInt(out, c.year, 4);
        break;
      case kMonth:
        out += std::string_view(kMonths[c.month - 1]).substr(0, 3);
        break;
      case kLongMonth:
        out += kMonths[c.month - 1];
        break;
      case kNumMonth:
        AppendInt(out, c.month, 0);
        break;
      case kZeroMonth:
        AppendInt(out, c.month, 2);
        break;
      case kWeekDay:
        out += std::string_view(kDays[wday]).substr(0, 3);
        break;
      case kLongWeekDay:
        out += kDays[wday];
        break;
      case kDay:
        AppendInt(out, c.day, 0);
        break;
      case kUnderDay:
        if (c.day < 10) out += ' ';
        AppendInt(out, c.day, 0);
        break;
      case kZeroDay:
        AppendInt(out, c.day, 2);
        break;
      case kUnderYearDay:
        // Blank-padded to three places.
        if (yday < 100) out += yday < 10 ? "  " : " ";
        AppendInt(out, yday, 0);
        break;
      case kZeroYearDay:
        AppendInt(out, yday, 3);
        break;
      case kHour:
        AppendInt(out, hour, 2);
        break;
      case kHour12:
        // Midnight and noon both read 12 on this clock; 15 becomes 3.
        AppendInt(out, hour % 12 == 0 ? 12 : hour % 12, 0);
        break;
      case kZeroHour12:
        AppendInt(out, hour % 12 == 0 ? 12 : hour % 12, 2);
        break;
      case kMinute:
        AppendInt(out, min, 0);
        break;
      case kZeroMinute:
        AppendInt(out, min, 2);
        break;
      case kSecond:
        AppendInt(out, sec, 0);
        break;
      case kZeroSecond:
        AppendInt(out, sec, 2);
        break;
      case kPM:
        out += hour >= 12 ? "PM" : "AM";
        break;
      case kpm:
        out += hour >= 12 ? "pm" : "am";
        break;
      case kISO8601TZ:
      case kISO8601ColonTZ:
      case kISO8601SecondsTZ:
      case kISO8601ShortTZ:
      case kISO8601ColonSecondsTZ:
      case kNumTZ:
      case kNumColonTZ:
      case kNumSecondsTz:
      case kNumShortTZ:
      case kNumColonSecondsTZ: {
        const bool iso = ch.std == kISO8601TZ || ch.std == kISO8601ColonTZ ||
                         ch.std == kISO8601SecondsTZ || ch.std == kISO8601ShortTZ ||
                         ch.std == kISO8601ColonSecondsTZ;
        if (iso && zt.offset == 0) {
          out += 'Z';
          break;
        }
        // Works on the offset in minutes once the sign is written. An offset of -12600 gives -210,
        // then 210, and so "-03:30"; abs is kept for the forms that also write seconds.
        int64_t zone = zt.offset / 60;
        int64_t abs = zt.offset;
        if (zone < 0) {
          out += '-';
          zone = -zone;
          abs = -abs;
        } else {
          out += '+';
        }
        AppendInt(out, zone / 60, 2);
        const bool colon = ch.std == kISO8601ColonTZ || ch.std == kNumColonTZ ||
                           ch.std == kISO8601ColonSecondsTZ || ch.std == kNumColonSecondsTZ;
        if (colon) out += ':';
        if (ch.std != kNumShortTZ && ch.std != kISO8601ShortTZ) AppendInt(out, zone % 60, 2);
        if (ch.std == kISO8601SecondsTZ || ch.std == kNumSecondsTz ||
            ch.std == kNumColonSecondsTZ || ch.std == kISO8601ColonSecondsTZ) {
          if (colon) out += ':';
          AppendInt(out, abs % 60, 2);
        }
        break;
      }
      case kTZ:
        if (!zt.abbrev.empty()) {
          out += zt.abbrev;
        } else {
          // A zone without a name is written as its offset.
          int64_t zone = zt.offset / 60;
          if (zone < 0) {
            out += '-';
            zone = -zone;
          } else {
            out += '+';
          }
          AppendInt(out, zone / 60, 2);
          AppendInt(out, zone % 60, 2);
        }
        break;
      case kFracSecond0:
      case kFracSecond9: {
        const int n = std::min(ch.digits, 9);
        const bool trim = ch.std == kFracSecond9;
        // With no nanoseconds the trimming form writes nothing, not even the separator.
        if (trim && (n == 0 || t.nsec == 0)) break;
        std::string frac;
        // Padded to nine digits first, so that cutting to n keeps the leading places. This
        // truncates and does not round: 5999999 ns at three digits is "005".
        AppendInt(frac, t.nsec, 9);
        frac.resize(n);
        if (trim) {
          while (!frac.empty() && frac.back() == '0') frac.pop_back();
          // The digits kept may all be zero though nsec is not, as with 1000 ns at three digits;
          // the separator then goes too.
          if (frac.empty()) break;
        }
        out += ch.sep;
        out += frac;
        break;
      }
      case kNone:
        break;
    }
  }
  return out;
}

// Reads two fixed forms, told apart by the character after the date: "2024-01-02T03:04:05Z" or
// with "+02:00", and "2024-01-02 03:04:05 +0200 CEST". Both may have a fraction. zone may be null;
// its offset is set on success, its abbreviation just for the second form, and on failure it is
// left alone.
Result<Instant> ParseTime(std::string_view text, ZoneType* zone) {
  const Error bad("cannot read " + std::string(text) + " as a point in time", ErrorKind::kInvalid);
  std::string_view s = text;
  // Takes exactly width digits, and moves s on only when all of them are there.
  auto num = [&](size_t width, int64_t& out) {
    if (s.size() < width) return false;
    out = 0;
    for (size_t i = 0; i < width; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    s.remove_prefix(width);
    return true;
  };
  auto lit = [&](char c) {
    if (s.empty() || s[0] != c) return false;
    s.remove_prefix(1);
    return true;
  };
  int64_t y, mo, d, h, mi, se;
  if (!num(4, y) || !lit('-') || !num(2, mo) || !lit('-') || !num(2, d)) {
    return std::unexpected(bad);
  }
  bool rfc = false;
  if (lit('T')) {
    rfc = true;
  } else if (!lit(' ')) {
    return std::unexpected(bad);
  }
  if (!num(2, h) || !lit(':') || !num(2, mi) || !lit(':') || !num(2, se)) {
    return std::unexpected(bad);
  }
  // The month is tested ahead of DaysIn, which indexes a table with it.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysIn(static_cast<int>(mo), y) || h > 23 || mi > 59 ||
      se > 59) {
    return std::unexpected(bad);
  }
  int64_t nsec = 0;
  if (lit('.')) {
    int digits = 0;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
      // Digits past the ninth are consumed and dropped. Shorter fractions are scaled up below, so
      // ".5" becomes 500000000.
      if (digits < 9) {
        nsec = nsec * 10 + (s[0] - '0');
        ++digits;
      }
      s.remove_prefix(1);
    }
    if (digits == 0) return std::unexpected(bad);
    for (; digits < 9; ++digits) nsec *= 10;
  }
  int64_t off = 0;
  if (rfc) {
    if (!lit('Z')) {
      // The sign is noted before lit() consumes it.
      const bool neg = !s.empty() && s[0] == '-';
      int64_t oh, om;
      if ((!lit('+') && !lit('-')) || !num(2, oh) || !lit(':') || !num(2, om) || !s.empty()) {
        return std::unexpected(bad);
      }
      off = (oh * 3600 + om * 60) * (neg ? -1 : 1);
    } else if (!s.empty()) {
      return std::unexpected(bad);
    }
  } else {
    if (!lit(' ')) return std::unexpected(bad);
    const bool neg = !s.empty() && s[0] == '-';
    int64_t oh, om;
    if ((!lit('+') && !lit('-')) || !num(2, oh) || !num(2, om)) return std::unexpected(bad);
    off = (oh * 3600 + om * 60) * (neg ? -1 : 1);
    // The zone's abbreviation follows; the offset already fixes the instant.
    if (!s.empty() && !lit(' ')) return std::unexpected(bad);
    if (zone != nullptr) zone->abbrev = std::string(s);
  }
  if (zone != nullptr) zone->offset = static_cast<int32_t>(off);
  const int64_t days = DaysFromCivil(y, static_cast<int>(mo), static_cast<int>(d));
  // The fields are local time, so the offset is taken away: 12:00 at +0200 is 10:00 UTC.
  return Instant{days * kSecondsPerDay + h * 3600 + mi * 60 + se - off, static_cast<int32_t>(nsec)};
}

// Converts wall-clock fields in zone to a UTC second. The offset depends on the instant being
// sought, so a first lookup treats the reading as UTC and a second one uses the moment that guess
// leads to. In a zone going from -5 to -4 hours at 07:00 UTC, a reading of 03:30 first finds -5,
// then asks at 08:30 UTC, finds -4 and gives 07:30 UTC.
int64_t CivilToUnix(int64_t year, int month, int day, int64_t secOfDay, const Zone& zone) {
  const int64_t unix = DaysFromCivil(year, month, day) * kSecondsPerDay + secOfDay;
  const int32_t guess = zone.Lookup(unix).offset;
  // A second lookup would ask about the same moment again.
  if (guess == 0) return unix;
  return unix - zone.Lookup(unix - guess).offset;
}

namespace {

bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// One or two digits (exactly two when fixed).
bool GetNum(std::string_view& s, bool fixed, int& out) {
  if (!IsDigitAt(s, 0)) return false;
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// One to three digits (exactly three when fixed).
bool GetNum3(std::string_view& s, bool fixed, int& out) {
  int n = 0;
  size_t i = 0;
  for (; i < 3 && IsDigitAt(s, i); ++i) n = n * 10 + (s[i] - '0');
  if (i == 0 || (fixed && i != 3)) return false;
  out = n;
  s.remove_prefix(i);
  return true;
}

// A signed decimal number filling all of s.
bool Atoi(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int64_t n = 0;
  for (char c : s) {
    // The cap is checked before multiplying, so n * 10 plus a digit stays within 64 bits. A
    // failure leaves out untouched, which ParseLayout uses for its default offset.
    if (c < '0' || c > '9' || n > (int64_t{1} << 62) / 10) return false;
    n = n * 10 + (c - '0');
  }
  out = neg ? -n : n;
  return true;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The index of the name that value starts with, ignoring ASCII case.
bool LookupName(const char* const* names, size_t n, size_t len, std::string_view& value, int& out) {
  for (size_t i = 0; i < n; ++i) {
    const std::string_view name =
        len == 0 ? std::string_view(names[i]) : std::string_view(names[i]).substr(0, len);
    if (value.size() >= name.size() && EqualFold(value.substr(0, name.size()), name)) {
      value.remove_prefix(name.size());
      out = static_cast<int>(i);
      return true;
    }
  }
  return false;
}

std::string_view CutSpace(std::string_view s) {
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  return s;
}

// Matches the layout's literal text; blanks match any run of blanks.
bool Skip(std::string_view& value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      // A blank in the layout needs a blank in the value, or the value's end, so trailing blanks
      // in a layout may be missing from the text.
      if (!value.empty() && value[0] != ' ') return false;
      prefix = CutSpace(prefix);
      value = CutSpace(value);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

bool CommaOrPeriod(char c) { return c == '.' || c == ','; }

// The fraction after the separator at value[0], n bytes in all, as
// nanoseconds.
bool ParseNanos(std::string_view value, size_t n, int64_t& nsec, const char*& rangeErr) {
  if (!CommaOrPeriod(value[0])) return false;
  // One separator and nine digits; further digits are ignored.
  n = std::min<size_t>(n, 10);
  int64_t v = 0;
  if (!Atoi(value.substr(1, n - 1), v)) return false;
  if (v < 0) {
    rangeErr = "fractional second";
    return true;
  }
  // Scales to nanoseconds by the places not given: ".25" has n = 3, so 25 is multiplied by ten
  // seven times to give 250000000.
  for (size_t i = n; i < 10; ++i) v *= 10;
  nsec = v;
  return true;
}

// "+hh" or "-hh" with hh up to 12, as after "GMT"; 0 when there is none.
size_t SignedOffset(std::string_view value) {
  if (value.empty() || (value[0] != '-' && value[0] != '+')) return 0;
  size_t i = 1;
  int64_t x = 0;
  // Stops once x passes 12, so a long run of digits cannot overflow; "+13" therefore counts as no
  // offset.
  while (i < value.size() && value[i] >= '0' && value[i] <= '9' && x <= 12) {
    x = x * 10 + (value[i] - '0');
    ++i;
  }
  if (i == 1 || x > 12) return 0;
  return i;
}

// How long the zone abbreviation at the start of value is: three to five
// upper-case letters (four or five ending in T), ChST, MeST, GMT with an
// offset, or a bare signed offset.
std::optional<size_t> TimeZoneLength(std::string_view value) {
  if (value.size() < 3) return std::nullopt;
  if (value.size() >= 4 && (value.substr(0, 4) == "ChST" || value.substr(0, 4) == "MeST")) return 4;
  // Tested ahead of the letter count, so that an offset stuck to the name, as in "GMT+3", is taken
  // as part of it.
  if (value.substr(0, 3) == "GMT") return 3 + SignedOffset(value.substr(3));
  if (value[0] == '+' || value[0] == '-') {
    const size_t n = SignedOffset(value);
    if (n == 0) return std::nullopt;
    return n;
  }
  size_t upper = 0;
  while (upper < 6 && upper < value.size() && value[upper] >= 'A' && value[upper] <= 'Z') ++upper;
  switch (upper) {
    case 3:
      return 3;
    case 4:
      if (value[3] == 'T' || value.substr(0, 4) == "WITA") return 4;
      return std::nullopt;
    case 5:
      if (value[4] == 'T') return 5;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace

// Reads value by walking layout: literal text is matched by Skip, then the element takes its piece
// of value. Fields are gathered first and checked against each other after the loop, since
// elements may come in any order. zone must not be null and is written on success alone.
Result<Instant> ParseLayout(std::string_view layout, std::string_view value, const Zone& local,
                            Zone* zone) {
  // Both views shrink as reading goes on, and error messages quote the originals.
  const std::string_view full_layout = layout, full_value = value;
  auto error = [&](std::string_view layoutElem, std::string_view valueElem,
                   std::string_view message) {
    if (message.empty()) {
      return Error("parsing time " + Quote(full_value) + " as " + Quote(full_layout) +
                   ": cannot parse " + Quote(valueElem) + " as " + Quote(layoutElem));
    }
    return Error("parsing time " + Quote(full_value) + std::string(message));
  };
  bool am = false, pm = false;
  int64_t year = 0;
  // For the date fields -1 means not seen, which tells a missing field from one read as zero.
  // zone_offset uses the same mark.
  int month = -1, day = -1, yday = -1, hour = 0, min = 0, sec = 0;
  int64_t nsec = 0;
  bool utc = false;
  int64_t zone_offset = -1;
  std::string zone_name;
  while (true) {
    const Chunk ch = NextChunk(layout);
    const std::string_view std_text =
        layout.substr(ch.prefix.size(), layout.size() - ch.prefix.size() - ch.suffix.size());
    if (!Skip(value, ch.prefix)) return std::unexpected(error(ch.prefix, value, ""));
    if (ch.std == kNone) {
      if (!value.empty()) {
        return std::unexpected(error("", value, ": extra text: " + Quote(value)));
      }
      break;
    }
    layout = ch.suffix;
    // A case may consume part of value before it fails; the message shows the element's text from
    // its start.
    const std::string_view hold = value;
    const char* rangeErr = nullptr;
    bool ok = true;
    switch (ch.std) {
      case kYear: {
        int64_t y = 0;
        ok = value.size() >= 2 && Atoi(value.substr(0, 2), y);
        if (ok) {
          value.remove_prefix(2);
          // Two-digit years pivot at 69: 69 is 1969 and 68 is 2068.
          year = y >= 69 ? y + 1900 : y + 2000;
        }
        break;
      }
      case kLongYear:
        // The first character must be a digit because Atoi alone would accept a sign.
        ok = value.size() >= 4 && IsDigitAt(value, 0) && Atoi(value.substr(0, 4), year);
        if (ok) value.remove_prefix(4);
        break;
      case kMonth:
        ok = LookupName(kMonths, 12, 3, value, month);
        // LookupName counts from 0, months here from 1.
        ++month;
        break;
      case kLongMonth:
        ok = LookupName(kMonths, 12, 0, value, month);
        ++month;
        break;
      case kNumMonth:
      case kZeroMonth:
        ok = GetNum(value, ch.std == kZeroMonth, month);
        if (ok && (month <= 0 || month > 12)) rangeErr = "month";
        break;
      case kWeekDay: {
        int ignored = 0;
        // The weekday must be a valid name but is not compared with the date.
        ok = LookupName(kDays, 7, 3, value, ignored);
        break;
      }
      case kLongWeekDay: {
        int ignored = 0;
        ok = LookupName(kDays, 7, 0, value, ignored);
        break;
      }
      case kDay:
      case kUnderDay:
      case kZeroDay:
        if (ch.std == kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        // The day's range depends on month and year, which may not have been read yet, so it is
        // checked after the loop.
        ok = GetNum(value, ch.std == kZeroDay, day);
        break;
      case kUnderYearDay:
      case kZeroYearDay:
        for (int i = 0; i < 2; ++i) {
          if (ch.std == kUnderYearDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        }
        ok = GetNum3(value, ch.std == kZeroYearDay, yday);
        break;
      case kHour:
        ok = GetNum(value, false, hour);
        if (hour < 0 || hour >= 24) rangeErr = "hour";
        break;
      case kHour12:
      case kZeroHour12:
        ok = GetNum(value, ch.std == kZeroHour12, hour);
        if (hour < 0 || hour > 12) rangeErr = "hour";
        break;
      case kMinute:
      case kZeroMinute:
        ok = GetNum(value, ch.std == kZeroMinute, min);
        if (min < 0 || min >= 60) rangeErr = "minute";
        break;
      case kSecond:
      case kZeroSecond: {
        ok = GetNum(value, ch.std == kZeroSecond, sec);
        if (!ok) break;
        if (sec < 0 || sec >= 60) {
          rangeErr = "second";
          break;
        }
        // A fraction the layout does not ask for is read all the same.
        if (value.size() >= 2 && CommaOrPeriod(value[0]) && IsDigitAt(value, 1)) {
          // When the layout's next element is itself a fraction, the digits are left for it.
          const Std next = NextChunk(layout).std;
          if (next == kFracSecond0 || next == kFracSecond9) break;
          size_t n = 2;
          while (IsDigitAt(value, n)) ++n;
          ok = ParseNanos(value, n, nsec, rangeErr);
          value.remove_prefix(n);
        }
        break;
      }
      case kPM:
      case kpm: {
        ok = value.size() >= 2;
        if (!ok) break;
        const std::string_view p = value.substr(0, 2);
        value.remove_prefix(2);
        const bool upper = ch.std == kPM;
        if (p == (upper ? "PM" : "pm")) {
          pm = true;
        } else if (p == (upper ? "AM" : "am")) {
          am = true;
        } else {
          ok = false;
        }
        break;
      }
      case kISO8601TZ:
      case kISO8601ShortTZ:
      case kISO8601ColonTZ:
      case kISO8601SecondsTZ:
      case kISO8601ColonSecondsTZ:
        // Z is accepted by the ISO8601 forms alone; otherwise they read digits like the numeric
        // forms below.
        if (!value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          utc = true;
          break;
        }
        [[fallthrough]];
      case kNumTZ:
      case kNumShortTZ:
      case kNumColonTZ:
      case kNumSecondsTz:
      case kNumColonSecondsTZ: {
        // Parts the form leaves out stay "00", so the number parsing below serves all the forms.
        std::string_view sign, hh, mm = "00", ss = "00";
        const bool colon = ch.std == kISO8601ColonTZ || ch.std == kNumColonTZ;
        const bool shrt = ch.std == kNumShortTZ || ch.std == kISO8601ShortTZ;
        const bool colon_secs = ch.std == kISO8601ColonSecondsTZ || ch.std == kNumColonSecondsTZ;
        const bool secs = ch.std == kISO8601SecondsTZ || ch.std == kNumSecondsTz;
        size_t used = 0;
        if (colon) {
          ok = value.size() >= 6 && value[3] == ':';
          if (ok)
            sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2), used = 6;
        } else if (shrt) {
          ok = value.size() >= 3;
          if (ok) sign = value.substr(0, 1), hh = value.substr(1, 2), used = 3;
        } else if (colon_secs) {
          ok = value.size() >= 9 && value[3] == ':' && value[6] == ':';
          if (ok) {
            sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2);
            ss = value.substr(7, 2), used = 9;
          }
        } else if (secs) {
          ok = value.size() >= 7;
          if (ok) {
            sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2);
            ss = value.substr(5, 2), used = 7;
          }
        } else {
          ok = value.size() >= 5;
          if (ok)
            sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2), used = 5;
        }
        if (!ok) break;
        value.remove_prefix(used);
        int h = 0, m = 0, s = 0;
        ok = GetNum(hh, true, h) && GetNum(mm, true, m) && GetNum(ss, true, s);
        if (h > 24) rangeErr = "time zone offset hour";
        if (m > 60) rangeErr = "time zone offset minute";
        if (s > 60) rangeErr = "time zone offset second";
        // "-03:30" gives (3 * 60 + 30) * 60 = 12600, negated just below.
        zone_offset = (h * 60 + m) * 60 + s;
        if (sign == "-") {
          zone_offset = -zone_offset;
        } else if (sign != "+") {
          ok = false;
        }
        break;
      }
      case kTZ: {
        if (value.size() >= 3 && value.substr(0, 3) == "UTC") {
          utc = true;
          value.remove_prefix(3);
          break;
        }
        const auto n = TimeZoneLength(value);
        ok = n.has_value();
        if (ok) {
          // The abbreviation is only stored here; what offset it means depends on the date, which
          // may come later in the text.
          zone_name = std::string(value.substr(0, *n));
          value.remove_prefix(*n);
        }
        break;
      }
      case kFracSecond0: {
        const size_t n = 1 + static_cast<size_t>(ch.digits);
        ok = value.size() >= n && ParseNanos(value, n, nsec, rangeErr);
        if (ok) value.remove_prefix(n);
        break;
      }
      case kFracSecond9: {
        // This form is optional in the text: with no fraction present, nothing is consumed and
        // reading goes on.
        if (value.size() < 2 || !CommaOrPeriod(value[0]) || !IsDigitAt(value, 1)) break;
        size_t i = 0;
        while (IsDigitAt(value, i + 1)) ++i;
        ok = ParseNanos(value, 1 + i, nsec, rangeErr);
        value.remove_prefix(1 + i);
        break;
      }
      case kNone:
        break;
    }
    // Looked at before ok, because ParseNanos returns true when it sets a range error.
    if (rangeErr != nullptr) {
      return std::unexpected(
          error(std_text, value, ": " + std::string(rangeErr) + " out of range"));
    }
    if (!ok) return std::unexpected(error(std_text, hold, ""));
  }
  // 12 PM stays 12 and 12 AM becomes 0.
  if (pm && hour < 12) {
    hour += 12;
  } else if (am && hour == 12) {
    hour = 0;
  }
  if (yday >= 0) {
    int m = 0, d = 0;
    // Leap years are mapped onto the common-year table: day 60 is 29 February, and later days move
    // back by one. This needs the year, hence its place after the loop.
    if (IsLeap(year)) {
      if (yday == 31 + 29) {
        m = 2;
        d = 29;
      } else if (yday > 31 + 29) {
        --yday;
      }
    }
    if (yday < 1 || yday > 365)
      return std::unexpected(error("", value, ": day-of-year out of range"));
    if (m == 0) {
      static constexpr int kBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
      // The guess assumes 31-day months, so it is right or one month short. Day 60 gives month 2,
      // but 59 days precede March, so it becomes month 3, day 1.
      m = (yday - 1) / 31 + 1;
      if (kBefore[m] < yday) ++m;
      d = yday - kBefore[m - 1];
    }
    if (month >= 0 && month != m) {
      return std::unexpected(error("", value, ": day-of-year does not match month"));
    }
    month = m;
    if (day >= 0 && day != d) {
      return std::unexpected(error("", value, ": day-of-year does not match day"));
    }
    day = d;
  } else {
    // A missing month or day becomes 1, and a missing year stays 0, which counts as a leap year,
    // so "29 February" without a year is accepted.
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }
  if (day < 1 || day > DaysIn(month, year))
    return std::unexpected(error("", value, ": day out of range"));
  const int64_t sod = hour * 3600 + min * 60 + sec;
  const int64_t as_utc = DaysFromCivil(year, month, day) * kSecondsPerDay + sod;
  const auto ns = static_cast<int32_t>(nsec);
  // UTC wins over a numeric offset, that over an abbreviation, and the local zone serves when the
  // text names none.
  if (utc) {
    *zone = Zone();
    return Instant{as_utc, ns};
  }
  if (zone_offset != -1) {
    const int64_t t = as_utc - zone_offset;
    const ZoneType lt = local.Lookup(t);
    // When the local zone has this very offset at that instant, and the name agrees if one was
    // read, the result keeps the full zone with its other changes. Otherwise a fixed zone records
    // what the text said.
    if (lt.offset == zone_offset && (zone_name.empty() || lt.abbrev == zone_name)) {
      *zone = local;
    } else {
      *zone = Zone::Fixed(static_cast<int32_t>(zone_offset), zone_name);
    }
    return Instant{t, ns};
  }
  if (!zone_name.empty()) {
    if (const auto off = local.LookupName(zone_name, as_utc)) {
      *zone = local;
      return Instant{as_utc - *off, ns};
    }
    // An abbreviation the local zone does not know gets offset 0 under its own name, except that
    // "GMT+3" takes its hours from the text and gives 10800.
    int64_t offset = 0;
    if (zone_name.size() > 3 && zone_name.substr(0, 3) == "GMT") {
      Atoi(std::string_view(zone_name).substr(3), offset);
      offset *= 3600;
    }
    *zone = Zone::Fixed(static_cast<int32_t>(offset), zone_name);
    return Instant{as_utc - offset, ns};
  }
  *zone = local;
  return Instant{CivilToUnix(year, month, day, sod, local), ns};
}

}  // namespace nuvra::tmplfuncs
