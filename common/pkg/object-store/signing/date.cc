#include "common/pkg/object-store/signing/date.h"

#include <chrono>
#include <cstdint>
#include <limits>

#include "base/format.h"
#include "platform/tmplfuncs/timefmt.h"
#include "platform/tmplfuncs/tmplfuncs.h"

namespace nuvra::signing {

namespace {

using object_store::Time;

// The zone the process runs in, read once: its abbreviations take their
// offsets when a date names them.
const tmplfuncs::Zone& localZone() {
  static const tmplfuncs::Zone zone = tmplfuncs::LocalZone(tmplfuncs::Options{}.zoneinfo_dir);
  return zone;
}

}  // namespace

std::string FormatDate(Time t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  const tmplfuncs::Instant at{secs.count(), static_cast<int32_t>((ns - secs).count())};
  return tmplfuncs::FormatTime(at, tmplfuncs::Zone(), kDateLayout);
}

Result<Time> ParseDate(std::string_view text) {
  tmplfuncs::Zone named;
  auto at = tmplfuncs::ParseLayout(kDateLayout, text, localZone(), &named);
  if (!at) return std::unexpected(Error(at.error().text(), ErrorKind::kInvalid));
  int64_t sec = at->sec;
  // An abbreviation that is neither UTC nor the local zone's says nothing
  // of the offset: the clock reading counts as UTC, as in Go (also for
  // "GMT+3", whose hours only label the reading).
  if (named.name() != "UTC" && named.name() != localZone().name()) {
    sec += named.Lookup(sec).offset;
  }
  // A Time counts nanoseconds in 64 bits: about the years 1678 to 2261.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (sec > kLimit || sec < -kLimit) {
    return std::unexpected(Error(Sprintf("parsing time %q: year out of range", text),
                                 ErrorKind::kInvalid));
  }
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(sec) +
                                                         std::chrono::nanoseconds(at->nsec)));
}

}  // namespace nuvra::signing
