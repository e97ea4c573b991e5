#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/format.h"
#include "base/timing.h"

// OAuth 2.0 bearer tokens as the cloud clients use them: a source that hands
// out a valid token, and the reading of a token endpoint's answer. Tokens
// are secrets: no error text, log line or debug form ever shows one.
namespace nuvra::oauth2 {

struct Token {
  std::string AccessToken;
  std::string TokenType;                  // "Bearer" when the endpoint named none
  std::optional<Clock::WallTime> Expiry;  // none: not known to expire
};

// The value of the Authorization header that carries the token.
std::string AuthorizationValue(const Token& token);

// Where a client's bearer tokens come from. Safe for concurrent use.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // A token that is valid for a while yet.
  [[nodiscard]] virtual Result<Token> GetToken() = 0;
};

// Keeps the token that fetch returned until renewBefore ahead of its expiry
// and then fetches a new one; a failed fetch keeps nothing, so the next call
// tries again. One fetch at a time.
class ReuseTokenSource : public TokenSource {
 public:
  using Fetch = std::function<Result<Token>()>;
  ReuseTokenSource(Fetch fetch, Duration renewBefore, Timing time = {});
  [[nodiscard]] Result<Token> GetToken() override;

 private:
  Fetch fetch_;
  Duration renewBefore_;
  Timing time_;
  std::mutex mu_;
  std::optional<Token> token_;  // guarded by mu_
};

// The JSON answer of a token endpoint received at now: "access_token",
// "token_type", and the lifetime as "expires_in" (seconds from now) or else
// "expires_on" (seconds since the epoch), each a number or a decimal text
// (Azure AD's first endpoint sends texts). An answer without an access
// token is an error; the answer's text never appears in one.
[[nodiscard]] Result<Token> ParseTokenResponse(std::string_view body, Clock::WallTime now);

}  // namespace nuvra::oauth2
