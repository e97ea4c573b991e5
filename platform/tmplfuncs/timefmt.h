#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// Points in time as the template functions see them: seconds and
// nanoseconds since the Unix epoch, shown in a time zone read from the
// system's compiled zone files (TZif, with the POSIX rule at their end for
// the years after the last listed transition), and written with layouts made
// of the reference time "Mon Jan 2 15:04:05 MST 2006".
namespace nuvra::tmplfuncs {

struct ZoneType {
  int32_t offset = 0;  // seconds east of UTC
  bool isdst = false;
  std::string abbrev;
};

class Zone {
 public:
  Zone() : types_{ZoneType{0, false, "UTC"}}, name_("UTC") {}

  // The compiled zone file's bytes; name is what the zone is called.
  [[nodiscard]] static Result<Zone> FromTZif(std::string_view data, std::string name);
  // A zone given only by a POSIX rule such as "CET-1CEST,M3.5.0,M10.5.0/3".
  [[nodiscard]] static Result<Zone> FromRule(std::string_view rule, std::string name);

  // A zone that is always offset seconds east of UTC and named abbrev.
  static Zone Fixed(int32_t offset, std::string abbrev);

  ZoneType Lookup(int64_t unix_sec) const;
  // The offset of the zone's type named abbrev, preferring one in force
  // at unixSec; nullopt when the zone has no such name.
  std::optional<int32_t> LookupName(std::string_view abbrev, int64_t unixSec) const;
  const std::string& name() const { return name_; }

 private:
  std::vector<ZoneType> types_;
  std::vector<int64_t> trans_;       // transition instants, ascending
  std::vector<uint8_t> trans_type_;  // index into types_ per transition
  std::string rule_;                 // POSIX rule after the last transition
  std::string name_;
};

// A zone by its name under dir ("Europe/Berlin"): "" and "UTC" are UTC; a
// name that would leave dir ("..", a leading "/") fails with
// "time: invalid location name", one without a file with
// "unknown time zone <name>".
[[nodiscard]] Result<Zone> LoadZone(std::string_view name, const std::string& dir);

// The zone the process runs in: the TZ variable's zone when set (empty means
// UTC), else the zone file /etc/localtime; UTC when neither reads.
Zone LocalZone(const std::string& dir);

struct Instant {
  int64_t sec = 0;   // since the Unix epoch
  int32_t nsec = 0;  // 0..999999999
};

// The instant written with a layout of the reference time in the zone:
// "2006-01-02T15:04:05Z07:00", "Jan _2 15:04:05.000", "Monday 3PM MST" ...
std::string FormatTime(Instant t, const Zone& zone, std::string_view layout);

// The default text of a point in time: "2006-01-02 15:04:05.999999999 -0700 MST".
inline constexpr std::string_view kDefaultLayout = "2006-01-02 15:04:05.999999999 -0700 MST";

// Reads the default text form back, and RFC 3339 ("2006-01-02T15:04:05Z07:00",
// with optional fractional seconds). zone, when given, receives the offset
// and the abbreviation the text names (RFC 3339 names none).
[[nodiscard]] Result<Instant> ParseTime(std::string_view text, ZoneType* zone = nullptr);

// Reads value as written with layout (Go's time.ParseInLocation): a value
// without zone is a time in local; an offset or abbreviation that local
// has at that time gives local, any other a fixed zone (in *zone).
// Errors read as Go's: parsing time "x" as "2006": cannot parse "x" as "2006".
[[nodiscard]] Result<Instant> ParseLayout(std::string_view layout, std::string_view value,
                                          const Zone& local, Zone* zone);

// The instant of a civil time in a zone; a time that a change of offset
// skips or repeats takes the offset in force just before it, as Go does.
int64_t CivilToUnix(int64_t year, int month, int day, int64_t secOfDay, const Zone& zone);

}  // namespace nuvra::tmplfuncs
