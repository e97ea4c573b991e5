/*
 * Checks that times and object records survive the trip to text and back, and that malformed or
 * out-of-range input is refused. Expected times come from At, which computes them from calendar
 * parts without using the parser under test. The time tests cover formatting, offsets and the
 * limits of the clock, and the record tests cover key order, empty fields and JSON types.
 */
#include "common/pkg/object-store/object_info_json.h"

#include <gtest/gtest.h>

#include "platform/http/date.h"

namespace nuvra::object_store {
namespace {

using namespace std::chrono_literals;

// Midnight UTC of the given day plus inDay, so At(2026, 12, 15, 2h) is two in the morning.
Time At(int y, unsigned m, unsigned d, std::chrono::nanoseconds inDay) {
  return Time(std::chrono::duration_cast<Time::duration>(
      std::chrono::sys_days(std::chrono::year(y) / m / d).time_since_epoch() + inDay));
}

TEST(ModTime, FormatDropsTrailingZerosOfTheFraction) {
  const std::vector<std::pair<Time, std::string>> cases = {
      {At(2026, 12, 15, 8h + 5min + 9s), "2026-12-15T08:05:09Z"},
      {At(2026, 12, 15, 8h + 5min + 9s + 500ms), "2026-12-15T08:05:09.5Z"},
      {At(2026, 1, 2, 3s + 120us), "2026-01-02T00:00:03.00012Z"},
      {At(1999, 12, 31, 23h + 59min + 59s + 999999999ns), "1999-12-31T23:59:59.999999999Z"},
      {At(1969, 7, 20, 20h + 17min + 250ms), "1969-07-20T20:17:00.25Z"},
  };
  for (const auto& [t, want] : cases) {
    EXPECT_EQ(http::FormatRFC3339UTC(t), want);
    auto back = ParseModTime(want);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, t) << want;
  }
}

TEST(ModTime, ParseTakesOffsetsToUTC) {
  auto t = ParseModTime("2026-12-15T10:05:09.25+02:00");
  ASSERT_TRUE(t.has_value()) << t.error().text();
  EXPECT_EQ(*t, At(2026, 12, 15, 8h + 5min + 9s + 250ms));
  t = ParseModTime("2026-12-15T00:30:00-01:30");
  ASSERT_TRUE(t.has_value());
  // A negative offset lies behind UTC, so an hour and a half is added to 00:30.
  EXPECT_EQ(*t, At(2026, 12, 15, 2h));
  // These fail for different reasons: missing parts, a missing zone, month 13, a point without
  // digits, trailing text, and a day that February lacks.
  for (const char* bad :
       {"", "2026-12-15", "2026-12-15T08:05:09", "2026-13-01T00:00:00Z", "2026-12-15T08:05:09.Z",
        "2026-12-15T08:05:09Zjunk", "2026-02-30T00:00:00Z",
        // Years the clock's nanoseconds cannot hold.
        "4052-01-02T03:00:00.000000001Z", "1013-01-02T03:00:00Z"}) {
    EXPECT_FALSE(ParseModTime(bad).has_value()) << bad;
  }
}

// Times a 64-bit count of nanoseconds cannot hold are refused, never
// wrapped around to another time.
TEST(ModTime, OutsideTheRepresentableRangeIsRefused) {
  // The last case is near the limit: its local date is 11 April, but in UTC it is midnight on the
  // 12th, past the final instant at 23:47:16 on the 11th. The range must therefore be checked
  // after the offset is applied.
  for (const char* far : {"1677-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z",
                          "2262-12-31T00:00:00Z", "2262-04-11T23:00:00-01:00"}) {
    auto t = ParseModTime(far);
    ASSERT_FALSE(t.has_value()) << far << " read as " << http::FormatRFC3339UTC(*t);
    EXPECT_EQ(t.error().text(), "parsing time \"" + std::string(far) + "\": year out of range");
  }
  // The first and last instants of the full years inside the range, which must come back unchanged
  // to the nanosecond.
  for (const char* near : {"1678-01-01T00:00:00Z", "2261-12-31T23:59:59.999999999Z"}) {
    auto t = ParseModTime(near);
    ASSERT_TRUE(t.has_value()) << near;
    EXPECT_EQ(http::FormatRFC3339UTC(*t), near);
  }
}

TEST(ObjectInfoJSON, KeysInOrderAndRoundTrip) {
  ObjectInfo info{"data/node/node.tgz", 42, At(2026, 12, 15, 8h + 1ns), "abc", "tag"};
  EXPECT_EQ(ObjectInfoToJSON(info).dump(),
            R"({"name":"data/node/node.tgz","size":42,"modtime":"2026-12-15T08:00:00.000000001Z",)"
            R"("sha256hash":"abc","eTag":"tag"})");
  // Going through text also drops the key order, as nlohmann::json sorts its keys, so reading
  // cannot depend on it.
  auto back = ObjectInfoFromJSON(nlohmann::json::parse(ObjectInfoToJSON(info).dump()));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, info);

  // Empty strings are written out as "" and a zero size as 0; no key is left out.
  ObjectInfo empty_fields{"k", 0, At(2026, 1, 1, 0ns), "", ""};
  EXPECT_EQ(ObjectInfoToJSON(empty_fields).dump(),
            R"({"name":"k","size":0,"modtime":"2026-01-01T00:00:00Z","sha256hash":"","eTag":""})");
}

TEST(ObjectInfoJSON, RefusesWrongTypes) {
  // A number in quotes is not converted.
  EXPECT_FALSE(ObjectInfoFromJSON(nlohmann::json::parse(R"({"size":"1"})")).has_value());
  EXPECT_FALSE(ObjectInfoFromJSON(nlohmann::json::parse(R"({"name":3})")).has_value());
  EXPECT_FALSE(ObjectInfoFromJSON(nlohmann::json::parse(R"({"modtime":"yesterday"})")).has_value());
  EXPECT_FALSE(ObjectInfoFromJSON(nlohmann::json::parse("[]")).has_value());
  // Absent keys are accepted, unlike present ones of another type.
  auto partial = ObjectInfoFromJSON(nlohmann::json::parse(R"({"name":"a"})"));
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(partial->Name, "a");
}

}  // namespace
}  // namespace nuvra::object_store
