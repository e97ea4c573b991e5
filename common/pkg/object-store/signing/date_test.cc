/*
 * Pins both directions of the Date header form: the text a time is written as, the instant each
 * accepted text is read as, and the exact error of those refused. The tables put input beside
 * wanted result, and wanted times are built from calendar fields without the parser. Rows naming a
 * zone abbreviation depend on the process's local zone, so they hold only under the zone the
 * binary is run with.
 */
#include "common/pkg/object-store/signing/date.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace nuvra::signing {
namespace {

using namespace std::chrono;

// The fields are not checked: sys_days carries a day past the month's end into the next month, so
// callers must pass real dates.
object_store::Time utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns = 0) {
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) +
         nanoseconds(ns);
}

TEST(FormatDate, UTCForm) {
  // The fraction is cut, not rounded: 999999999 ns past second 9 still prints 09.
  EXPECT_EQ(FormatDate(utc(2026, 12, 15, 8, 5, 9, 999999999)), "Tue, 15 Dec 2026 08:05:09 UTC");
  EXPECT_EQ(FormatDate(utc(2024, 2, 29, 23, 59, 59)), "Thu, 29 Feb 2024 23:59:59 UTC");
  EXPECT_EQ(FormatDate(utc(1970, 1, 1, 0, 0, 0)), "Thu, 01 Jan 1970 00:00:00 UTC");
}

// The test binary runs with TZ=Europe/Berlin, so CET and CEST are the local
// zone's abbreviations.
TEST(ParseDate, Accepted) {
  struct Case {
    const char* text;
    object_store::Time want;
  };
  // Local abbreviations shift the reading: 08:05:09 CET is one hour ahead of UTC and gives
  // 07:05:09, CEST is two ahead and gives 06:05:09. GMT, GMT+3 and XYZ leave the clock reading as
  // it is.
  const Case cases[] = {
      {"Tue, 15 Dec 2026 08:05:09 UTC", utc(2026, 12, 15, 8, 5, 9)},
      {"Mon, 15 Dec 2026 08:05:09 UTC", utc(2026, 12, 15, 8, 5, 9)},  // day name not checked
      {"tue, 15 dec 2026 8:05:09 UTC", utc(2026, 12, 15, 8, 5, 9)},
      {"Tue,   15 Dec 2026 08:05:09   UTC", utc(2026, 12, 15, 8, 5, 9)},
      {"Tue, 15 Dec 2026 08:05:09.25 UTC", utc(2026, 12, 15, 8, 5, 9, 250000000)},
      {"Tue, 15 Dec 2026 08:05:09 GMT", utc(2026, 12, 15, 8, 5, 9)},
      {"Tue, 15 Dec 2026 08:05:09 GMT+3", utc(2026, 12, 15, 8, 5, 9)},
      {"Tue, 15 Dec 2026 08:05:09 XYZ", utc(2026, 12, 15, 8, 5, 9)},
      {"Tue, 15 Dec 2026 08:05:09 CET", utc(2026, 12, 15, 7, 5, 9)},
      {"Wed, 15 Jul 2026 08:05:09 CEST", utc(2026, 7, 15, 6, 5, 9)},
      {"Thu, 29 Feb 2024 00:00:00 UTC", utc(2024, 2, 29, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    auto got = ParseDate(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseDate, Refused) {
  // Closes the quote around the input and names the layout; the rows refused for extra text or a
  // field out of range do without it.
  const std::string layout = "\" as \"Mon, 02 Jan 2006 15:04:05 MST\": ";
  struct Case {
    std::string text;
    std::string err;
  };
  // The last two rows are real dates that the parser reads, but ParseDate refuses them because
  // 64-bit nanoseconds reach only about 292 years either side of 1970.
  const Case cases[] = {
      {"2026-12-15T08:05:09Z", "parsing time \"2026-12-15T08:05:09Z" + layout +
                                   "cannot parse \"2026-12-15T08:05:09Z\" as \"Mon\""},
      {"Tue 15 Dec 2026 08:05:09 UTC", "parsing time \"Tue 15 Dec 2026 08:05:09 UTC" + layout +
                                           "cannot parse \" 15 Dec 2026 08:05:09 UTC\" as \", \""},
      {"Tue, 5 Dec 2026 08:05:09 UTC", "parsing time \"Tue, 5 Dec 2026 08:05:09 UTC" + layout +
                                           "cannot parse \"5 Dec 2026 08:05:09 UTC\" as \"02\""},
      {"Tue, 15 Dez 2026 08:05:09 UTC", "parsing time \"Tue, 15 Dez 2026 08:05:09 UTC" + layout +
                                            "cannot parse \"Dez 2026 08:05:09 UTC\" as \"Jan\""},
      {"Tue, 15 Dec 26 08:05:09 UTC", "parsing time \"Tue, 15 Dec 26 08:05:09 UTC" + layout +
                                          "cannot parse \"26 08:05:09 UTC\" as \"2006\""},
      {"Tue, 15 Dec 2026 08:05:09 utc",
       "parsing time \"Tue, 15 Dec 2026 08:05:09 utc" + layout + "cannot parse \"utc\" as \"MST\""},
      {"Tue, 15 Dec 2026 08:05:09 UTC+1",
       "parsing time \"Tue, 15 Dec 2026 08:05:09 UTC+1\": "
       "extra text: \"+1\""},
      {"Tue, 15 Dec 2026 24:05:09 UTC",
       "parsing time \"Tue, 15 Dec 2026 24:05:09 UTC\": hour out of range"},
      {"Tue, 15 Dec 2026 08:60:09 UTC",
       "parsing time \"Tue, 15 Dec 2026 08:60:09 UTC\": minute out of range"},
      {"Tue, 31 Nov 2026 08:05:09 UTC",
       "parsing time \"Tue, 31 Nov 2026 08:05:09 UTC\": day out of range"},
      {"Sun, 29 Feb 2026 08:05:09 UTC",
       "parsing time \"Sun, 29 Feb 2026 08:05:09 UTC\": day out of range"},
      {"Tue, 07 Dec 5126 08:05:09 UTC",
       "parsing time \"Tue, 07 Dec 5126 08:05:09 UTC\": year out of range"},
      {"Fri, 01 Jan 1600 00:00:00 UTC",
       "parsing time \"Fri, 01 Jan 1600 00:00:00 UTC\": year out of range"},
  };
  for (const auto& c : cases) {
    auto got = ParseDate(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().text(), c.err);
  }
}

TEST(ParseDate, ReadsWhatFormatDateWrites) {
  // The Date form has no fraction, so an unfloored time would not come back equal.
  const auto t = floor<seconds>(system_clock::now());
  auto back = ParseDate(FormatDate(t));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
}

}  // namespace
}  // namespace nuvra::signing
