#include "platform/oauth2/token.h"

#include <charconv>
#include <nlohmann/json.hpp>

namespace nuvra::oauth2 {
namespace {

// Lifetimes and instants beyond about a hundred years from now are read as
// none: the clock's nanoseconds cannot hold them.
constexpr int64_t kMaxSeconds = 4'000'000'000;

// A number, or a text of decimal digits, within 0..kMaxSeconds.
std::optional<int64_t> Seconds(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  int64_t v = 0;
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > static_cast<uint64_t>(kMaxSeconds)) return std::nullopt;
    v = static_cast<int64_t>(it->get<uint64_t>());
  } else if (it->is_number_integer()) {
    v = it->get<int64_t>();
  } else if (it->is_number_float()) {
    const double d = it->get<double>();
    if (!(d >= 0 && d <= static_cast<double>(kMaxSeconds))) return std::nullopt;
    v = static_cast<int64_t>(d);
  } else if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  } else {
    return std::nullopt;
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
  const auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return std::unexpected(Error("token answer is not a JSON object"));
  auto text = [&j](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Token t;
  t.AccessToken = text("access_token");
  if (t.AccessToken.empty()) return std::unexpected(Error("token answer holds no access_token"));
  t.TokenType = text("token_type");
  if (t.TokenType.empty()) t.TokenType = "Bearer";
  if (auto in = Seconds(j, "expires_in"); in && *in > 0) {
    t.Expiry = now + std::chrono::seconds(*in);
  } else if (auto on = Seconds(j, "expires_on"); on && *on > 0) {
    t.Expiry = Clock::WallTime(std::chrono::seconds(*on));
  }
  return t;
}

}  // namespace nuvra::oauth2
