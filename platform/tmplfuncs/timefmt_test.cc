/*
 * Checks the conversions between instants, zones and text, first against the system's date program
 * and then against fixed expectations. A zone is loaded from a file or built from a rule, and an
 * instant is formatted through it; the parse tests go the other way, from text to seconds. The
 * tests share no state beyond the zone directory's name, and those that load named zones need its
 * files installed. An ASSERT before a dereference ends the test early instead of reading a failed
 * result.
 */
#include "platform/tmplfuncs/timefmt.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>

namespace nuvra::tmplfuncs {
namespace {

constexpr char kDir[] = "/usr/share/zoneinfo";

// A pipe that cannot be opened gives the empty text, so the comparison fails instead of passing
// unnoticed. The command's exit status is not looked at.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 256> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  // date ends its output with a newline, which FormatTime does not write.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Offsets and abbreviations agree with the system's own date program for
// transitions listed in the files, around them, and for years only the
// trailing rule covers.
TEST(ZoneTest, AgreesWithDateProgram) {
  const char* zones[] = {"Europe/Berlin",    "America/New_York",  "Asia/Kolkata",
                         "Australia/Sydney", "America/Sao_Paulo", "Pacific/Chatham",
                         "Europe/Dublin",    "Asia/Tokyo"};
  // 1711846800 is 2024-03-31 01:00 UTC, when Berlin goes to summer time, and 1729990800 is
  // 2024-10-27 01:00 UTC, when it goes back; the second before each must still show the old
  // offset. 4102444800 is the start of 2100.
  const int64_t instants[] = {0,          -1000000000, 1700000000, 1711846799, 1711846800,
                              1729990800, 1729990799,  2000000000, 4102444800, 4133980800,
                              4118000000, 4128000000,  6000000000};
  for (const char* name : zones) {
    auto zone = LoadZone(name, kDir);
    ASSERT_TRUE(zone) << name;
    for (int64_t t : instants) {
      // The TZ prefix sets the zone for this one command and leaves the test's own environment
      // alone. The name is unquoted, so the list may hold no spaces or shell characters.
      const std::string want = Shell("TZ=" + std::string(name) + " date -d @" + std::to_string(t) +
                                     " '+%Y-%m-%d %H:%M:%S %z %Z %a %b'");
      EXPECT_EQ(FormatTime({t, 0}, *zone, "2006-01-02 15:04:05 -0700 MST Mon Jan"), want)
          << name << " " << t;
    }
  }
}

TEST(FormatTimeTest, Layouts) {
  auto berlin = LoadZone("Europe/Berlin", kDir);
  ASSERT_TRUE(berlin);
  auto kolkata = LoadZone("Asia/Kolkata", kDir);
  ASSERT_TRUE(kolkata);
  const Zone utc;
  // 2009-11-10 23:00:00.012300000 UTC, a Tuesday.
  const Instant t{1257894000, 12300000};
  struct Case {
    const Zone* zone;
    const char* layout;
    const char* want;
  };
  // Berlin is an hour ahead, so 23:00 on Tuesday the 10th becomes midnight on Wednesday the 11th.
  // Nines drop trailing zeros, and the point too when nothing is left: .999999 gives .0123 but .9
  // gives nothing, while .000 keeps its width. "Jan" inside "Janet" is plain text, and "_2006" is
  // an underscore before the year, not "_2" and "006".
  const Case cases[] = {
      {&utc, "2006-01-02T15:04:05Z07:00", "2009-11-10T23:00:00Z"},
      {&*berlin, "2006-01-02T15:04:05Z07:00", "2009-11-11T00:00:00+01:00"},
      {&*kolkata, "2006-01-02T15:04:05-07:00", "2009-11-11T04:30:00+05:30"},
      {&*kolkata, "-0700 -07 Z0700 -07:00:00 Z070000", "+0530 +05 +0530 +05:30:00 +053000"},
      {&utc, "-0700 Z07", "+0000 Z"},
      {&*berlin, "Monday, January 2, 2006 3:04PM", "Wednesday, November 11, 2009 12:00AM"},
      {&utc, "Mon Jan _2 03:04:05 pm MST 06", "Tue Nov 10 11:00:00 pm UTC 09"},
      {&utc, "Jan _2 __2 002", "Nov 10 314 314"},
      {&utc, "15:04:05.000 .999999 ,00 .9", "23:00:00.012 .0123 ,01 "},
      {&utc, "2006-01-02 15:04:05.999999999 -0700 MST", "2009-11-10 23:00:00.0123 +0000 UTC"},
      {&utc, "_2006 Janet Mond 1 2 3 4 5", "_2009 Janet Mond 11 10 11 0 0"},
      {&utc, "no tokens here", "no tokens here"},
      {&utc, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTime(t, *c.zone, c.layout), c.want) << c.layout;
  }
  EXPECT_EQ(FormatTime({t.sec, 0}, utc, "05.999 05.000"), "00 00.000");
  EXPECT_EQ(FormatTime({-62135596800, 0}, utc, "2006-01-02"), "0001-01-01");
  // The far ends of the seconds' range neither overflow nor lose their sign.
  EXPECT_EQ(FormatTime({INT64_MIN, 0}, *kolkata, "2006").front(), '-');
  // Kolkata's 19800 seconds added to INT64_MAX do not fit in 64 bits, which is why a zone east of
  // UTC is used here.
  EXPECT_NE(FormatTime({INT64_MAX, 0}, *kolkata, "2006").front(), '-');
}

TEST(ZoneTest, PosixRuleOnly) {
  // Southern hemisphere: summer time spans the turn of the year.
  auto z = Zone::FromRule("AEST-10AEDT,M10.1.0,M4.1.0/3", "x");
  ASSERT_TRUE(z);
  // POSIX offsets count westward, so AEST-10 is ten hours east, and AEDT without an offset of its
  // own is one hour more.
  EXPECT_EQ(FormatTime({1704067200, 0}, *z, "15:04 MST -07:00"), "11:00 AEDT +11:00");  // Jan 1
  EXPECT_EQ(FormatTime({1719792000, 0}, *z, "15:04 MST -07:00"), "10:00 AEST +10:00");  // Jul 1
  // Angle brackets let an abbreviation hold digits and a sign. Without a second name there is no
  // summer time.
  auto numeric = Zone::FromRule("<+0330>-3:30", "x");
  ASSERT_TRUE(numeric);
  EXPECT_EQ(FormatTime({0, 0}, *numeric, "15:04 MST"), "03:30 +0330");
  // The far ends of the seconds' range under a summer-time rule.
  for (const char* rule : {"AEST-10AEDT,M10.1.0,M4.1.0/3", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
    auto dst = Zone::FromRule(rule, "x");
    ASSERT_TRUE(dst);
    for (const int64_t sec : {INT64_MIN, INT64_MIN + 1, INT64_MAX}) {
      const ZoneType t = dst->Lookup(sec);
      // Either offset of the rule is accepted, since the point is that the arithmetic stays in
      // range.
      EXPECT_TRUE(t.offset == 3600 || t.offset == 7200 || t.offset == 36000 || t.offset == 39600)
          << rule << " " << sec;
      EXPECT_FALSE(FormatTime({sec, 0}, *dst, "2006-01-02 15:04 MST").empty());
    }
  }
  EXPECT_FALSE(Zone::FromRule("X1", "x"));
  EXPECT_FALSE(Zone::FromTZif("TZif2", "x"));
  EXPECT_FALSE(Zone::FromTZif("", "x"));
}

TEST(ZoneTest, LoadRefusesNamesOutsideTheDirectory) {
  // "/etc/localtime" may well exist, so it has to be refused for its leading slash and not for a
  // missing file.
  for (const char* name : {"../../../etc/passwd", "/etc/localtime", "Europe/../../x", ".."}) {
    auto z = LoadZone(name, kDir);
    ASSERT_FALSE(z) << name;
    EXPECT_EQ(z.error().text(), "time: invalid location name");
  }
  auto missing = LoadZone("Mars/Olympus", kDir);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "unknown time zone Mars/Olympus");
  EXPECT_FALSE(LoadZone("Europe", kDir));  // a directory
  ASSERT_TRUE(LoadZone("UTC", kDir));
  EXPECT_EQ(LoadZone("", kDir)->name(), "UTC");
}

TEST(ParseTimeTest, DefaultFormAndRFC3339) {
  struct Case {
    const char* text;
    int64_t sec;
    int32_t nsec;
  };
  // The first four rows name the same second through different offsets: midnight at +0100 is 23:00
  // UTC the day before. The last row gives -1, a valid time and not a sign of failure.
  const Case good[] = {
      {"2009-11-10 23:00:00 +0000 UTC", 1257894000, 0},
      {"2009-11-11 00:00:00.5 +0100 CET", 1257894000, 500000000},
      {"2009-11-10T23:00:00Z", 1257894000, 0},
      {"2009-11-11T04:30:00.000000001+05:30", 1257894000, 1},
      {"1969-12-31 23:59:59 +0000 UTC", -1, 0},
  };
  for (const auto& c : good) {
    auto t = ParseTime(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->sec, c.sec) << c.text;
    EXPECT_EQ(t->nsec, c.nsec) << c.text;
  }
  for (const char* bad : {"", "2009-11-10", "2009-13-10 00:00:00 +0000", "2009-02-30T00:00:00Z",
                          "2009-11-10T23:00:00", "yesterday"}) {
    EXPECT_FALSE(ParseTime(bad)) << bad;
  }
}

// Layouts read as Go's time.ParseInLocation reads them: the time, then the
// zone it names (or the local one), shown in the default form.
TEST(ParseLayoutTest, ReadsLikeGo) {
  auto berlin = LoadZone("Europe/Berlin", kDir);
  ASSERT_TRUE(berlin);
  struct Case {
    const char* layout;
    const char* value;
    const char* want;
  };
  // Without a zone in the value, Berlin's offset for that date applies, down to local mean time in
  // year 0. 02:30 on 2021-03-28 is skipped there; taken at +0100 it is 01:30 UTC and shows as
  // 03:30 CEST. The same time written with +01:00 stays in a fixed zone, because Berlin is already
  // at +0200 by then. PDT is unknown to Berlin and keeps its name with offset zero.
  const Case cases[] = {
      {"Mon Jan _2 15:04:05 2006", "Tue Nov 10 23:00:00 2009", "2009-11-10 23:00:00 +0100 CET"},
      {"02/01/06 03:04PM", "10/11/09 11:00PM", "2009-11-10 23:00:00 +0100 CET"},
      {"02/01/06 3:04pm", "10/11/70 12:30am", "1970-11-10 00:30:00 +0100 CET"},
      {"Jan 2006", "JAN 2009", "2009-01-01 00:00:00 +0100 CET"},
      {"January 2, 2006", "July 4, 2021", "2021-07-04 00:00:00 +0200 CEST"},
      {"15:04:05", "23:00:00.123456789", "0000-01-01 23:00:00.123456789 +0053 LMT"},
      {"2006-01-02 15:04:05.000", "2009-11-10 23:00:00.120", "2009-11-10 23:00:00.12 +0100 CET"},
      {"2006-01-02 15:04:05,999", "2009-11-10 23:00:00,5", "2009-11-10 23:00:00.5 +0100 CET"},
      {"2006-01-02 -0700", "2009-11-10 +0130", "2009-11-10 00:00:00 +0130 +0130"},
      {"2006-01-02 -07:00:00", "2009-11-10 -01:00:30", "2009-11-10 00:00:00 -0100 -0100"},
      {"2006-01-02 MST", "2009-11-10 GMT+3", "2009-11-10 00:00:00 +0300 GMT+3"},
      {"2006-01-02 MST", "2009-07-10 CEST", "2009-07-10 00:00:00 +0200 CEST"},
      {"2006-01-02 MST", "2009-07-10 PDT", "2009-07-10 00:00:00 +0000 PDT"},
      {"2006-01-02T15:04:05Z07:00", "2021-03-28T02:30:00+01:00", "2021-03-28 02:30:00 +0100 +0100"},
      {"2006-01-02 15:04", "2021-03-28 02:30", "2021-03-28 03:30:00 +0200 CEST"},
  };
  for (const auto& c : cases) {
    Zone zone;
    auto t = ParseLayout(c.layout, c.value, *berlin, &zone);
    ASSERT_TRUE(t) << c.layout << " " << c.value << ": " << t.error().text();
    // Formatting in the zone that ParseLayout returned checks the instant and the zone together.
    EXPECT_EQ(FormatTime(*t, zone, kDefaultLayout), c.want) << c.layout << " " << c.value;
  }
  const std::pair<const char*, const char*> bad[] = {
      {"2006-01-02 15:04:05.000",
       "parsing time \"x.12\" as \"2006-01-02 15:04:05.000\": cannot parse \"x.12\" as \"2006\""},
      {"Jan", "parsing time \"x.12\" as \"Jan\": cannot parse \"x.12\" as \"Jan\""},
  };
  for (const auto& [layout, want] : bad) {
    Zone zone;
    auto t = ParseLayout(layout, "x.12", *berlin, &zone);
    ASSERT_FALSE(t) << layout;
    EXPECT_EQ(t.error().text(), want);
  }
  Zone zone;
  // Zeros in a layout fix the number of digits, so two digits do not satisfy .000.
  EXPECT_EQ(ParseLayout("15:04:05.000", "10:00:00.12", *berlin, &zone).error().text(),
            "parsing time \"10:00:00.12\" as \"15:04:05.000\": cannot parse \".12\" as \".000\"");
  EXPECT_EQ(ParseLayout("Jan 2", "Feb 30", *berlin, &zone).error().text(),
            "parsing time \"Feb 30\": day out of range");
  // 2021 is not a leap year and ends at day 365.
  EXPECT_EQ(ParseLayout("2006 002", "2021 366", *berlin, &zone).error().text(),
            "parsing time \"2021 366\": day-of-year out of range");
}

}  // namespace
}  // namespace nuvra::tmplfuncs
