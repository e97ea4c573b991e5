/*
 * Checks the date parsers and formatters against fixed texts and against each other. The HTTP test
 * takes its instants from ParseRFC3339UTC, so a failure there shows up in it too. The RFC 3339
 * test builds its instants from calendar parts instead, then requires each text to parse back to
 * the same instant.
 */
#include "platform/http/date.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace nuvra::http {
namespace {

TEST(HTTPDate, FormatsAndReadsBack) {
  const auto t = ParseRFC3339UTC("2009-10-12T17:50:00Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(FormatHTTPDate(*t), "Mon, 12 Oct 2009 17:50:00 GMT");
  EXPECT_EQ(ParseHTTPDate("Mon, 12 Oct 2009 17:50:00 GMT"), t);
  // Fractions of a second are dropped in the HTTP form.
  EXPECT_EQ(FormatHTTPDate(*ParseRFC3339UTC("2024-02-29T23:59:59.999Z")),
            "Thu, 29 Feb 2024 23:59:59 GMT");
  for (const char* bad : {"Mon, 12 Oct 2009 17:50:00 UTC", "12 Oct 2009", ""}) {
    EXPECT_FALSE(ParseHTTPDate(bad).has_value()) << bad;
  }
  for (const char* bad :
       {"2009-10-12T17:50:00+02:00", "2009-10-12 17:50:00Z", "2009-13-01T00:00:00Z",
        // Years the clock's nanoseconds cannot hold.
        "1013-01-02T03:00:00.000Z", "9999-12-31T23:59:59Z", "0000-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339UTC(bad).has_value()) << bad;
  }
  for (const char* bad : {"Wed, 21 Oct 1007 07:28:00 GMT", "Fri, 31 Dec 9999 23:59:59 GMT"}) {
    EXPECT_FALSE(ParseHTTPDate(bad).has_value()) << bad;
  }
  // Both lie inside the range of a signed 64-bit count of nanoseconds from 1970, which runs from
  // 1677 to 2262, so the range check must let them through.
  EXPECT_TRUE(ParseRFC3339UTC("1700-01-01T00:00:00Z").has_value());
  EXPECT_TRUE(ParseRFC3339UTC("2262-01-01T00:00:00Z").has_value());
}

// Status documents, object records and Kubernetes times all carry this form,
// and the object stores read it back to the nanosecond.
TEST(RFC3339, FormatsUTCWithTheFractionTrimmed) {
  using namespace std::chrono;
  // Adds the time of day to midnight UTC of the date, without using the parser under test.
  auto at = [](int y, unsigned m, unsigned d, nanoseconds in) {
    return TimePoint(sys_days(year_month_day(year(y), month(m), day(d)))) +
           duration_cast<TimePoint::duration>(in);
  };
  // The 1969 entry has a negative count since the epoch, and the 120us entry needs its inner zeros
  // kept while the trailing ones go.
  const std::vector<std::pair<TimePoint, std::string>> cases = {
      {TimePoint{}, "1970-01-01T00:00:00Z"},
      {at(2026, 12, 15, 8h + 5min + 9s), "2026-12-15T08:05:09Z"},
      {at(2026, 12, 15, 8h + 5min + 9s + 500ms), "2026-12-15T08:05:09.5Z"},
      {at(2026, 1, 2, 3s + 120us), "2026-01-02T00:00:03.00012Z"},
      {at(2026, 1, 2, 3s + 1us), "2026-01-02T00:00:03.000001Z"},
      {at(1999, 12, 31, 23h + 59min + 59s + 999999999ns), "1999-12-31T23:59:59.999999999Z"},
      {at(1969, 7, 20, 20h + 17min + 250ms), "1969-07-20T20:17:00.25Z"},
  };
  for (const auto& [t, want] : cases) {
    EXPECT_EQ(FormatRFC3339UTC(t), want);
    EXPECT_EQ(ParseRFC3339UTC(want), t) << want;
  }
}

}  // namespace
}  // namespace nuvra::http
