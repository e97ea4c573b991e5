#pragma once

// An HTTP client that answers every request with one canned response, for
// the targets that feed a cloud client's answers.
#include <memory>
#include <string>

#include "fuzz/fuzz_util.h"
#include "platform/http/client.h"

namespace nuvra::fuzz {

class CannedClient : public http::Client {
 public:
  // The first byte picks the status, the rest is the body.
  explicit CannedClient(std::string_view input) {
    static const int kStatus[] = {200, 200, 200, 201, 202, 204, 400, 401, 403, 404, 409, 500, 503};
    if (!input.empty()) {
      answer_.status_code = kStatus[static_cast<unsigned char>(input[0]) % std::size(kStatus)];
      input.remove_prefix(1);
    } else {
      answer_.status_code = 200;
    }
    answer_.status = std::to_string(answer_.status_code);
    answer_.body = std::string(input);
  }
  Result<http::Response> Do(const http::Request&) override {
    // A client that keeps asking (paging, polling) ends after a while as if
    // the connection broke.
    if (++calls_ > 50) return std::unexpected(Error("canned client: too many requests"));
    return answer_;
  }

 private:
  http::Response answer_;
  int calls_ = 0;
};

}  // namespace nuvra::fuzz

#include "platform/http/retry.h"
#include "platform/oauth2/token.h"

namespace nuvra::fuzz {

// A bearer token that never expires.
class FixedToken : public oauth2::TokenSource {
 public:
  Result<oauth2::Token> GetToken() override { return oauth2::Token{"token", "Bearer", {}}; }
};

// Retries without pauses and without a second try.
inline http::RetryOptions NoRetry() {
  http::RetryOptions r;
  r.MaxAttempts = 1;
  r.Time.Sleep = [](Duration) {};
  return r;
}

}  // namespace nuvra::fuzz
