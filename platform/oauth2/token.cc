#include "platform/oauth2/token.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "platform/json/fields.h"
#include "platform/json/json.h"

namespace nuvra::oauth2 {
namespace {

// Lifetimes and instants beyond about a hundred years from now are read as
// none: the clock's nanoseconds cannot hold them.
constexpr int64_t kMaxSeconds = 4'000'000'000;

// A number, or a text of decimal digits, within 0..kMaxSeconds; another
// type is the reader's error.
std::optional<int64_t> Seconds(const json::Fields& f, const char* key) {
  const nlohmann::json* m = f.Raw(key);
  if (m == nullptr) return std::nullopt;
  int64_t v = 0;
  if (m->is_string()) {
    const std::string& s = m->get_ref<const std::string&>();
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  } else {
    // Range first: a float is converted only once it is known to fit.
    const double d = f.Number(key);
    if (!(d >= 0 && d <= static_cast<double>(kMaxSeconds))) return std::nullopt;
    v = static_cast<int64_t>(d);
  }
  if (v > kMaxSeconds) return std::nullopt;
  return v;
}

}  // namespace

std::string AuthorizationValue(const Token& token) {
  return (token.TokenType.empty() ? std::string("Bearer") : token.TokenType) + " " +
         token.AccessToken;
}

ReuseTokenSource::ReuseTokenSource(Fetch fetch, Duration renewBefore, Timing time)
    : fetch_(std::move(fetch)), renewBefore_(renewBefore), time_(std::move(time)) {}

Result<Token> ReuseTokenSource::GetToken() {
  std::lock_guard lock(mu_);
  if (token_) {
    if (!token_->Expiry || time_.now() + renewBefore_.chrono() < *token_->Expiry) return *token_;
    token_.reset();
  }
  auto token = fetch_();
  if (!token) return std::unexpected(token.error());
  token_ = *token;
  return token;
}

Result<Token> ParseTokenResponse(std::string_view body, Clock::WallTime now) {
  const auto j = json::Parse(body);
  if (!j || !j->is_object()) return std::unexpected(Error("token answer is not a JSON object"));
  // Messages name a wrong field, never a value: the answer holds the token.
  const json::Fields f(*j, "token");
  Token t;
  t.AccessToken = f.Text("access_token");
  t.TokenType = f.Text("token_type");
  const auto in = Seconds(f, "expires_in");
  const auto on = Seconds(f, "expires_on");
  if (!f.ok()) return std::unexpected(Error::Wrap(f.status().error(), "malformed token answer"));
  if (t.AccessToken.empty()) return std::unexpected(Error("token answer holds no access_token"));
  if (t.TokenType.empty()) t.TokenType = "Bearer";
  if (in && *in > 0) {
    t.Expiry = now + std::chrono::seconds(*in);
  } else if (on && *on > 0) {
    t.Expiry = Clock::WallTime(std::chrono::seconds(*on));
  }
  return t;
}

}  // namespace nuvra::oauth2
