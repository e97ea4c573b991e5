/*
 * Turns HTTP dates and RFC 3339 UTC times into clock instants and back. Both parsers read digits
 * at fixed offsets through Digits, then hand the parts to FromParts, which checks their ranges and
 * whether the clock can hold the result; a failure at either stage gives nullopt. The formatters
 * work from the instant alone.
 */
#include "platform/http/date.h"

#include <ctime>

#include "base/clock.h"
#include "base/format.h"

namespace nuvra::http {

namespace {

// out counts only after true: a failure can leave it partly built. Signs and spaces fail, so no
// result is negative.
bool Digits(std::string_view s, size_t from, size_t n, int& out) {
  if (from + n > s.size()) return false;
  out = 0;
  for (size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

std::optional<TimePoint> FromParts(int y, int mo, int d, int h, int mi, int s) {
  // Digits yields no negatives, so hours, minutes and seconds need only upper bounds. Second 60
  // passes for a leap second, and timegm carries it into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // An instant the clock does not hold (a year 1013 in an answer) is no
  // instant of it, never a product that overflows.
  const std::time_t secs = ::timegm(&tm);
  if (!WallClockHolds(std::chrono::sys_seconds(std::chrono::seconds(secs)))) return std::nullopt;
  return std::chrono::system_clock::from_time_t(secs);
}

}  // namespace

std::optional<TimePoint> ParseRFC3339UTC(std::string_view t) {
  int y, mo, d, h, mi, s;
  // The length test comes before the single-character reads, so t[4] up to t[19] exist.
  if (!Digits(t, 0, 4, y) || t.size() < 20 || t[4] != '-' || !Digits(t, 5, 2, mo) || t[7] != '-' ||
      !Digits(t, 8, 2, d) || t[10] != 'T' || !Digits(t, 11, 2, h) || t[13] != ':' ||
      !Digits(t, 14, 2, mi) || t[16] != ':' || !Digits(t, 17, 2, s)) {
    return std::nullopt;
  }
  size_t i = 19;
  int64_t nanos = 0;
  if (t[i] == '.') {
    // The first digit is worth 100000000 ns and each next one a tenth of that: .25 gives 200000000
    // + 50000000. After nine digits scale is 0, so further digits are accepted but add nothing.
    int64_t scale = 100000000;
    ++i;
    const size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      nanos += (t[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  // The size test also guards t[i], as the digits may have run to the end of the text.
  if (i + 1 != t.size() || t[i] != 'Z') return std::nullopt;
  auto at = FromParts(y, mo, d, h, mi, s);
  if (!at) return std::nullopt;
  return *at + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                   std::chrono::nanoseconds(nanos));
}

std::optional<TimePoint> ParseHTTPDate(std::string_view t) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // "Wed, 12 Oct 2009 17:50:00 GMT"
  if (t.size() != 29 || t.substr(3, 2) != ", " || t.substr(25) != " GMT") return std::nullopt;
  int d, y, h, mi, s, mo = 0;
  for (int m = 0; m < 12; ++m) {
    if (t.substr(8, 3) == kMonths[m]) mo = m + 1;
  }
  if (mo == 0 || !Digits(t, 5, 2, d) || !Digits(t, 12, 4, y) || !Digits(t, 17, 2, h) ||
      !Digits(t, 20, 2, mi) || !Digits(t, 23, 2, s)) {
    return std::nullopt;
  }
  return FromParts(y, mo, d, h, mi, s);
}

std::string FormatHTTPDate(TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string FormatRFC3339UTC(TimePoint t) {
  using namespace std::chrono;
  const auto ns = time_point_cast<nanoseconds>(t);
  // Rounding down, not towards zero, keeps the time of day non-negative before 1970.
  const auto day = floor<days>(ns);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ns - day};
  std::string out = Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                            static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                            hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (const int64_t frac = hms.subseconds().count(); frac != 0) {
    std::string digits = Sprintf("%09d", frac);
    // frac is not 0, so a digit remains: 500000000 becomes 5, and 000120000 becomes 00012.
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + "Z";
}

}  // namespace nuvra::http
