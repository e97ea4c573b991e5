// Time-zone rules (POSIX TZ form) and the time texts and layouts read back.
// The input is a rule, a line break, a layout, a line break, a value.
#include <initializer_list>

#include "fuzz/fuzz_util.h"
#include "platform/tmplfuncs/timefmt.h"

using namespace nuvra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  std::string_view parts[3];
  for (int i = 0; i < 3; ++i) {
    const size_t nl = i < 2 ? text.find('\n') : std::string_view::npos;
    parts[i] = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  tmplfuncs::Zone zone;
  if (auto z = tmplfuncs::Zone::FromRule(parts[0], "Fuzz/Rule")) zone = *z;
  for (int64_t t : std::initializer_list<int64_t>{-5'000'000'000LL, -1LL, 0LL, 1'700'000'000LL, 4'000'000'000LL,
                    100'000'000'000LL}) {
    const tmplfuncs::ZoneType type = zone.Lookup(t);
    (void)zone.LookupName(type.abbrev, t);
    (void)tmplfuncs::FormatTime({t, 999'999'999}, zone, parts[1]);
  }
  (void)tmplfuncs::CivilToUnix(2024, 10, 27, 2 * 3600 + 30 * 60, zone);
  tmplfuncs::ZoneType named;
  (void)tmplfuncs::ParseTime(parts[2], &named);
  tmplfuncs::Zone parsed;
  (void)tmplfuncs::ParseLayout(parts[1], parts[2], zone, &parsed);
  return 0;
}
