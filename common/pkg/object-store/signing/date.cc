#include "common/pkg/object-store/signing/date.h"

#include <array>
#include <chrono>
#include <optional>

#include "base/format.h"
#include "platform/tmplfuncs/timefmt.h"
#include "platform/tmplfuncs/tmplfuncs.h"

namespace nuvra::signing {

namespace {

using object_store::Time;

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool isDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The index of the name that value begins with, letter case ignored.
template <size_t N>
std::optional<int> lookup(const std::array<std::string_view, N>& names, std::string_view& value) {
  for (size_t i = 0; i < N; ++i) {
    const std::string_view n = names[i];
    if (value.size() < n.size()) continue;
    bool same = true;
    for (size_t j = 0; j < n.size() && same; ++j) same = lower(value[j]) == lower(n[j]);
    if (same) {
      value.remove_prefix(n.size());
      return static_cast<int>(i);
    }
  }
  return std::nullopt;
}

// One or two digits; fixed asks for exactly two.
std::optional<int> getnum(std::string_view& value, bool fixed) {
  if (!isDigit(value, 0)) return std::nullopt;
  if (!isDigit(value, 1)) {
    if (fixed) return std::nullopt;
    const int n = value[0] - '0';
    value.remove_prefix(1);
    return n;
  }
  const int n = (value[0] - '0') * 10 + (value[1] - '0');
  value.remove_prefix(2);
  return n;
}

// A layout literal: a blank matches any run of blanks.
bool skip(std::string_view& value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      if (!value.empty() && value[0] != ' ') return false;
      while (!prefix.empty() && prefix[0] == ' ') prefix.remove_prefix(1);
      while (!value.empty() && value[0] == ' ') value.remove_prefix(1);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// The length of "+h" or "-h" (h up to 12) at the start of value, 0 when
// there is none.
size_t signedOffsetLength(std::string_view value) {
  if (value.empty() || (value[0] != '+' && value[0] != '-')) return 0;
  size_t n = 1;
  int64_t x = 0;
  while (isDigit(value, n)) {
    x = x * 10 + (value[n] - '0');
    if (x > 12) return 0;
    ++n;
  }
  return n == 1 ? 0 : n;
}

// The length of a zone abbreviation at the start of value, 0 when it does
// not look like one.
size_t timeZoneLength(std::string_view value) {
  if (value.size() < 3) return 0;
  if (value.substr(0, 4) == "ChST" || value.substr(0, 4) == "MeST") return 4;
  if (value.substr(0, 3) == "GMT") return 3 + signedOffsetLength(value.substr(3));
  if (value[0] == '+' || value[0] == '-') return signedOffsetLength(value);
  size_t upper = 0;
  while (upper < 6 && upper < value.size() && value[upper] >= 'A' && value[upper] <= 'Z') ++upper;
  switch (upper) {
    case 3:
      return 3;
    case 4:
      return value[3] == 'T' || value.substr(0, 4) == "WITA" ? 4 : 0;
    case 5:
      return value[4] == 'T' ? 5 : 0;
    default:
      return 0;
  }
}

int daysIn(int month, int year) {
  static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && std::chrono::year(year).is_leap()) return 29;
  return kDaysIn[month - 1];
}

const tmplfuncs::Zone& localZone() {
  static const tmplfuncs::Zone zone = tmplfuncs::LocalZone(tmplfuncs::Options{}.zoneinfo_dir);
  return zone;
}

}  // namespace

std::string FormatDate(Time t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(secs - day);
  const std::chrono::weekday wd(day);
  return Sprintf("%s, %02d %s %04d %02d:%02d:%02d UTC", kDays[wd.c_encoding()],
                 static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                 static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(),
                 hms.seconds().count());
}

Result<Time> ParseDate(std::string_view text) {
  std::string_view value = text;
  auto cannot = [&](std::string_view valueElem, std::string_view layoutElem) {
    return std::unexpected(Error(Sprintf("parsing time %q as %q: cannot parse %q as %q", text,
                                         kDateLayout, valueElem, layoutElem),
                                 ErrorKind::kInvalid));
  };
  auto outOfRange = [&](std::string_view what) {
    return std::unexpected(
        Error(Sprintf("parsing time %q: %s out of range", text, what), ErrorKind::kInvalid));
  };
  auto literal = [&](std::string_view prefix) { return skip(value, prefix); };

  std::string_view hold = value;
  if (!lookup(kDays, value)) return cannot(hold, "Mon");
  if (!literal(", ")) return cannot(value, ", ");
  hold = value;
  const auto day = getnum(value, true);
  if (!day) return cannot(hold, "02");
  if (*day > 31) return outOfRange("day");
  if (!literal(" ")) return cannot(value, " ");
  hold = value;
  const auto month = lookup(kMonths, value);
  if (!month) return cannot(hold, "Jan");
  if (!literal(" ")) return cannot(value, " ");
  hold = value;
  if (value.size() < 4 || !isDigit(value, 0) || !isDigit(value, 1) || !isDigit(value, 2) ||
      !isDigit(value, 3)) {
    return cannot(hold, "2006");
  }
  const int year = std::stoi(std::string(value.substr(0, 4)));
  value.remove_prefix(4);
  if (!literal(" ")) return cannot(value, " ");
  hold = value;
  const auto hour = getnum(value, false);
  if (!hour) return cannot(hold, "15");
  if (*hour > 23) return outOfRange("hour");
  if (!literal(":")) return cannot(value, ":");
  hold = value;
  const auto minute = getnum(value, true);
  if (!minute) return cannot(hold, "04");
  if (*minute > 59) return outOfRange("minute");
  if (!literal(":")) return cannot(value, ":");
  hold = value;
  const auto second = getnum(value, true);
  if (!second) return cannot(hold, "05");
  if (*second > 59) return outOfRange("second");
  // A fraction of a second is taken although the form has none; digits
  // beyond the nanoseconds are dropped.
  int64_t nsec = 0;
  if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && isDigit(value, 1)) {
    size_t n = 1;
    int64_t scale = 100000000;
    while (isDigit(value, n)) {
      if (n <= 9) {
        nsec += (value[n] - '0') * scale;
        scale /= 10;
      }
      ++n;
    }
    value.remove_prefix(n);
  }
  if (!literal(" ")) return cannot(value, " ");
  hold = value;
  std::string_view zoneName;
  bool utc = false;
  if (value.substr(0, 3) == "UTC") {
    utc = true;
    value.remove_prefix(3);
  } else {
    const size_t n = timeZoneLength(value);
    if (n == 0) return cannot(hold, "MST");
    zoneName = value.substr(0, n);
    value.remove_prefix(n);
  }
  if (!value.empty()) {
    return std::unexpected(
        Error(Sprintf("parsing time %q: extra text: %q", text, value), ErrorKind::kInvalid));
  }
  if (*day < 1 || *day > daysIn(*month + 1, year)) return outOfRange("day");

  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(static_cast<unsigned>(*month + 1)),
                                        std::chrono::day(static_cast<unsigned>(*day))};
  Time t = std::chrono::sys_days(ymd) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
           std::chrono::seconds(*second) +
           std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(nsec));
  if (!utc) {
    const int64_t unixSec =
        std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    if (auto offset = localZone().LookupName(zoneName, unixSec)) {
      t -= std::chrono::seconds(*offset);
    }
  }
  return t;
}

}  // namespace nuvra::signing
