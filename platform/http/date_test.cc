#include "platform/http/date.h"

#include <gtest/gtest.h>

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
       {"2009-10-12T17:50:00+02:00", "2009-10-12 17:50:00Z", "2009-13-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339UTC(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace nuvra::http
