/*
 * Checks how a token endpoint's JSON answer becomes a Token, and when ReuseTokenSource hands out
 * its kept token or fetches another. The parsing tests pass a fixed now, so expected expiries are
 * plain sums. The source tests count fetches in a captured variable, and the one about expiry
 * moves a fake clock by hand, so nothing waits on real time.
 */
#include "platform/oauth2/token.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testing/testutil/fake_clock.h"

namespace nuvra::oauth2 {
namespace {

using std::chrono::seconds;

TEST(ParseTokenResponse, LifetimesInTheirSeveralForms) {
  const Clock::WallTime now{seconds(1700000000)};
  struct Case {
    std::string body;
    std::string wantType;
    std::optional<int64_t> wantExpiry;  // seconds since the epoch
  };
  // A usable expires_in wins over expires_on: 1700000000 + 3599 gives 1700003599 although
  // expires_on says 1700009999. A text of 35765790000 is above the parser's limit of 4000000000
  // and counts as none, so there expires_on decides. A fraction is cut off: 3599.5 becomes 3599.
  const std::vector<Case> cases = {
      // Compute Engine's metadata server.
      {R"({"access_token":"ya29.a","expires_in":3599,"token_type":"Bearer"})", "Bearer",
       1700003599},
      // Azure AD's first endpoint sends texts, both lifetimes.
      {R"({"token_type":"Bearer","expires_in":"3599","expires_on":"1700009999","access_token":"e"})",
       "Bearer", 1700003599},
      {R"({"access_token":"e","expires_on":"1700009999"})", "Bearer", 1700009999},
      {R"({"access_token":"e","expires_in":"soon","token_type":"bearer"})", "bearer", std::nullopt},
      {R"({"access_token":"e","expires_in":0})", "Bearer", std::nullopt},
      // Lifetimes the clock cannot hold are none.
      {R"({"access_token":"e","expires_in":35765790000})", "Bearer", std::nullopt},
      {R"({"access_token":"e","expires_in":"35765790000","expires_on":1700009999})", "Bearer",
       1700009999},
      {R"({"access_token":"e","expires_on":1e300})", "Bearer", std::nullopt},
      {R"({"access_token":"e","expires_in":18446744073709551615})", "Bearer", std::nullopt},
      {R"({"access_token":"e","expires_in":3599.5})", "Bearer", 1700003599},
  };
  for (const Case& c : cases) {
    auto t = ParseTokenResponse(c.body, now);
    ASSERT_TRUE(t) << c.body;
    EXPECT_EQ(t->TokenType, c.wantType) << c.body;
    // Presence must agree before the value is compared; the dereference below relies on it.
    ASSERT_EQ(t->Expiry.has_value(), c.wantExpiry.has_value()) << c.body;
    if (c.wantExpiry) {
      EXPECT_EQ(*t->Expiry, Clock::WallTime(seconds(*c.wantExpiry))) << c.body;
    }
  }
  EXPECT_EQ(AuthorizationValue(*ParseTokenResponse(cases[0].body, now)), "Bearer ya29.a");
}

TEST(ParseTokenResponse, RefusalsNeverShowTheAnswer) {
  // The three bodies reach different refusals: an object without access_token, text that does not
  // parse, and valid JSON that is not an object.
  for (const std::string& body :
       {std::string(R"({"token_type":"Bearer","refresh_token":"secret-refresh"})"),
        std::string("secret-refresh not json"), std::string(R"(["secret-refresh"])")}) {
    auto t = ParseTokenResponse(body, Clock::WallTime{});
    ASSERT_FALSE(t) << body;
    EXPECT_EQ(t.error().text().find("secret-refresh"), std::string::npos) << t.error().text();
  }
}

TEST(ReuseTokenSource, KeepsTheTokenUntilShortlyBeforeItExpires) {
  testutil::FakeClock clock;
  int fetches = 0;
  bool fail = false;
  Timing time;
  time.Source = &clock;
  ReuseTokenSource source(
      [&]() -> Result<Token> {
        // Counts failed attempts too, so the number in a token's name is that of the call that
        // made it.
        ++fetches;
        if (fail) return std::unexpected(Error("token endpoint unreachable"));
        return Token{"t" + std::to_string(fetches), "Bearer", clock.Now() + seconds(3600)};
      },
      Duration{300 * Duration::kSecond}, time);

  EXPECT_EQ(source.GetToken()->AccessToken, "t1");
  // 3299 + 300 = 3599 is still below the expiry at 3600, so the kept token is returned.
  clock.Advance(seconds(3299));
  EXPECT_EQ(source.GetToken()->AccessToken, "t1");
  // 3300 + 300 equals the expiry, and the comparison is strict, so renewal happens exactly at this
  // second. The new token expires at 3300 + 3600 = 6900.
  clock.Advance(seconds(1));  // five minutes before the expiry
  EXPECT_EQ(source.GetToken()->AccessToken, "t2");

  // A failed renewal keeps nothing: the next call asks again.
  clock.Advance(seconds(3400));
  // The clock stands at 6700, and 6700 + 300 is past 6900, so a renewal is due. The failed attempt
  // is fetch 3, which is why the next token is t4.
  fail = true;
  EXPECT_FALSE(source.GetToken());
  fail = false;
  EXPECT_EQ(source.GetToken()->AccessToken, "t4");
  EXPECT_EQ(fetches, 4);
}

TEST(ReuseTokenSource, TokenWithoutExpiryIsKept) {
  int fetches = 0;
  ReuseTokenSource source(
      [&]() -> Result<Token> {
        ++fetches;
        return Token{"forever", "Bearer", std::nullopt};
      },
      Duration{});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(source.GetToken()->AccessToken, "forever");
  EXPECT_EQ(fetches, 1);
}

}  // namespace
}  // namespace nuvra::oauth2
