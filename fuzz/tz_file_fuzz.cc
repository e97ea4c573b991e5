// Compiled zone files (TZif): any bytes give a zone or an error, and a zone
// answers look-ups and formats times at any instant.
#include <initializer_list>

#include "fuzz/fuzz_util.h"
#include "platform/tmplfuncs/timefmt.h"

using namespace nuvra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto zone = tmplfuncs::Zone::FromTZif(fuzz::Text(data, size), "Fuzz/Zone");
  if (!zone) return 0;
  for (int64_t t : std::initializer_list<int64_t>{INT64_MIN / 2, -5'000'000'000LL, -1LL, 0LL, 1'000'000'000LL, 1'700'000'000LL,
                    4'000'000'000LL, 100'000'000'000LL, INT64_MAX / 2}) {
    const tmplfuncs::ZoneType type = zone->Lookup(t);
    (void)zone->LookupName(type.abbrev, t);
    (void)tmplfuncs::FormatTime({t, 5}, *zone, tmplfuncs::kDefaultLayout);
  }
  (void)tmplfuncs::CivilToUnix(2024, 3, 31, 2 * 3600 + 30 * 60, *zone);
  return 0;
}
