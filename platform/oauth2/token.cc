#include "platform/oauth2/token.h"

#include <charconv>
#include <nlohmann/json.hpp>

namespace nuvra::oauth2 {
namespace {

// A number, or a text of decimal digits.
std::optional<int64_t> Seconds(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  if (!it->is_string()) return std::nullopt;
  const std::string& s = it->get_ref<const std::string&>();
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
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
