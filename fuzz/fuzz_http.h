#pragma once

// An HTTP client that answers requests with canned responses drawn from the
// input, for the targets that feed a client's answers:
//
//   input   := answer ("\x00\x01" answer)*
//   answer  := status-byte [headers "\x00"] body
//   headers := lines "Name: value", separated by "\n"
//
// The first byte of an answer picks its status; header lines come before
// the first NUL byte of the answer, when it has one (an answer without a NUL
// byte is all body). Request n gets answer n, the last answer repeats. A
// request with a body sink gets its head (on_head) and then its body through
// the sink in two pieces, as the real client streams it.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "platform/http/client.h"

namespace nuvra::fuzz {

class CannedClient : public http::Client {
 public:
  explicit CannedClient(std::string_view input) {
    constexpr std::string_view kNext("\x00\x01", 2);
    for (;;) {
      const size_t next = input.find(kNext);
      answers_.push_back(Parse(input.substr(0, next)));
      if (next == std::string_view::npos) break;
      input.remove_prefix(next + kNext.size());
    }
  }

  Result<http::Response> Do(const http::Request& request) override {
    // A client that keeps asking (paging, polling) ends after a while as if
    // the connection broke.
    if (calls_ >= 50) return std::unexpected(Error("canned client: too many requests"));
    const http::Response& answer = answers_[std::min(calls_, answers_.size() - 1)];
    ++calls_;
    if (!request.body_sink) {
      if (request.on_head) {
        if (auto st = request.on_head(answer); !st) return std::unexpected(st.error());
      }
      return answer;
    }
    http::Response head = answer;
    head.body.clear();
    if (request.on_head) {
      if (auto st = request.on_head(head); !st) return std::unexpected(st.error());
    }
    const std::string_view body = answer.body;
    const size_t half = body.size() / 2;
    for (std::string_view chunk : {body.substr(0, half), body.substr(half)}) {
      if (chunk.empty()) continue;
      if (auto st = request.body_sink(chunk); !st) return std::unexpected(st.error());
    }
    return head;
  }

 private:
  static http::Response Parse(std::string_view answer) {
    static const int kStatus[] = {200, 200, 200, 201, 202, 204, 400, 401, 403,
                                  404, 409, 500, 503, 304, 412, 429, 308};
    http::Response r;
    r.status_code = 200;
    if (!answer.empty()) {
      r.status_code = kStatus[static_cast<unsigned char>(answer[0]) % std::size(kStatus)];
      answer.remove_prefix(1);
    }
    r.status = std::to_string(r.status_code);
    if (const size_t nul = answer.find('\0'); nul != std::string_view::npos) {
      std::string_view headers = answer.substr(0, nul);
      answer.remove_prefix(nul + 1);
      while (!headers.empty()) {
        const size_t nl = headers.find('\n');
        const std::string_view line = headers.substr(0, nl);
        headers.remove_prefix(nl == std::string_view::npos ? headers.size() : nl + 1);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        r.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
      }
    }
    r.body = std::string(answer);
    return r;
  }

  std::vector<http::Response> answers_;
  size_t calls_ = 0;
};

}  // namespace nuvra::fuzz

#include "base/clock.h"
#include "base/timing.h"
#include "platform/http/retry.h"
#include "platform/oauth2/token.h"

namespace nuvra::fuzz {

// A bearer token that never expires.
class FixedToken : public oauth2::TokenSource {
 public:
  Result<oauth2::Token> GetToken() override { return oauth2::Token{"token", "Bearer", {}}; }
};

// A clock that stands still until a sleep moves it on, so that waits and
// polls run their whole course without taking time.
class SteppedClock : public Clock {
 public:
  WallTime Now() const override { return WallTime(std::chrono::seconds(1700000000)) + passed_; }
  MonotonicTime MonotonicNow() const override { return MonotonicTime() + passed_; }
  Timing Time() {
    Timing t;
    t.Source = this;
    t.Sleep = [this](Duration d) { passed_ += d.chrono(); };
    return t;
  }

 private:
  std::chrono::nanoseconds passed_{0};
};

// Retries without pauses and without a second try.
inline http::RetryOptions NoRetry() {
  http::RetryOptions r;
  r.MaxAttempts = 1;
  r.Time.Sleep = [](Duration) {};
  return r;
}

}  // namespace nuvra::fuzz
