/*
 * Turns object records into JSON and back, with modification times as RFC 3339 text. ParseModTime
 * walks the text with one position that Digits and Expect advance, checks the form first and the
 * ranges afterwards, and shifts the result to UTC. ObjectInfoFromJSON reads the fields first and
 * parses the time only if their types were right.
 */
#include "common/pkg/object-store/object_info_json.h"

#include <charconv>

#include "base/clock.h"
#include "base/format.h"
#include "platform/http/date.h"
#include "platform/json/fields.h"

namespace nuvra::object_store {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;

// Reads exactly n decimal digits at pos.
bool Digits(std::string_view s, size_t& pos, size_t n, int& out) {
  // On failure pos stays where it was, but out may already hold part of the number, so callers
  // must not use it then.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool Expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

Result<Time> ParseModTime(std::string_view text) {
  auto fail = [&] {
    return std::unexpected(
        Error(Sprintf("parsing time %q as RFC 3339: cannot parse", text), ErrorKind::kInvalid));
  };
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  // The chain stops at the first mismatch, so the six numbers are all set only once it has passed.
  if (!Digits(text, pos, 4, year) || !Expect(text, pos, '-') || !Digits(text, pos, 2, month) ||
      !Expect(text, pos, '-') || !Digits(text, pos, 2, day) || !Expect(text, pos, 'T') ||
      !Digits(text, pos, 2, hour) || !Expect(text, pos, ':') || !Digits(text, pos, 2, minute) ||
      !Expect(text, pos, ':') || !Digits(text, pos, 2, second)) {
    return fail();
  }
  int64_t frac_ns = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t n = 0;
    int64_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // The first digit counts hundreds of millions of nanoseconds: .25 gives 200000000 +
      // 50000000. Digits past the ninth are consumed but dropped, which truncates the fraction
      // instead of rounding it.
      if (n < 9) {
        frac_ns += (text[pos] - '0') * scale;
        scale /= 10;
      }
      ++n;
      ++pos;
    }
    if (n == 0) return fail();
  }
  int64_t offset_s = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!Digits(text, pos, 2, oh) || !Expect(text, pos, ':') || !Digits(text, pos, 2, om) ||
        oh > 23 || om > 59) {
      return fail();
    }
    // The offset is local time minus UTC, so it is subtracted below: 10:05:09+02:00 gives 7200 and
    // becomes 08:05:09.
    offset_s = sign * (oh * 3600 + om * 60);
  } else {
    return fail();
  }
  // Text left over after the zone is refused, such as Zjunk.
  if (pos != text.size()) return fail();
  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // ok() knows month lengths and leap years, so 30 February fails here. A leap second written as
  // 60 is refused too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) {
    return std::unexpected(
        Error(Sprintf("parsing time %q: field out of range", text), ErrorKind::kInvalid));
  }
  const std::chrono::sys_seconds utc = std::chrono::sys_days(ymd) + std::chrono::hours(hour) +
                                       std::chrono::minutes(minute) + std::chrono::seconds(second) -
                                       std::chrono::seconds(offset_s);
  // Checked while the time is still in whole seconds. The cast below multiplies up to the clock's
  // finer unit and would overflow for a far year.
  if (!WallClockHolds(utc)) {
    return std::unexpected(
        Error(Sprintf("parsing time %q: year out of range", text), ErrorKind::kInvalid));
  }
  return std::chrono::time_point_cast<Time::duration>(utc) + nanoseconds(frac_ns);
}

nlohmann::ordered_json ObjectInfoToJSON(const ObjectInfo& info) {
  // The ordered type keeps keys as inserted, so the order of these assignments is the order in the
  // output.
  nlohmann::ordered_json j;
  j["name"] = info.Name;
  j["size"] = info.Size;
  j["modtime"] = http::FormatRFC3339UTC(info.ModTime);
  j["sha256hash"] = info.SHA256hash;
  j["eTag"] = info.ETag;
  return j;
}

Result<ObjectInfo> ObjectInfoFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) {
    return std::unexpected(Error("object record: not a JSON object", ErrorKind::kInvalid));
  }
  const json::Fields f(j, "object record");
  ObjectInfo info;
  info.Name = f.Text("name");
  info.SHA256hash = f.Text("sha256hash");
  info.ETag = f.Text("eTag");
  info.Size = f.Int("size");
  const std::string modtime = f.Text("modtime");
  // The field reads above report a type mismatch through f, so one check after the last of them
  // covers them all.
  if (!f.ok()) return std::unexpected(Error::Wrap(f.status().error(), "object record"));
  // An absent or empty modtime is no error and leaves ModTime untouched.
  if (!modtime.empty()) {
    auto t = ParseModTime(modtime);
    if (!t) return std::unexpected(t.error());
    info.ModTime = *t;
  }
  return info;
}

}  // namespace nuvra::object_store
