/*
 * Runs DoWithRetries against a scripted client and a recorded sleep, so no test opens a connection
 * or waits. Each script lists the outcomes of successive requests; the tests then compare the
 * final result with the pauses taken or the number of requests sent.
 */
#include "platform/http/retry.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace nuvra::http {
namespace {

// Answers from a script, one per request; an entry without a status is a
// failure to connect.
class ScriptedClient : public Client {
 public:
  struct Step {
    // Not explicit, so that a script can write a step as {200} or {429, "7"}.
    Step(int s, std::string r = "") : status(s), retryAfter(std::move(r)) {}
    int status;  // 0: transport failure
    std::string retryAfter;
  };
  explicit ScriptedClient(std::deque<Step> steps) : steps_(std::move(steps)) {}

  Result<Response> Do(const Request& request) override {
    methods.push_back(request.method);
    // One request more than the script foresees comes back as a failure instead of reading an
    // empty deque.
    if (steps_.empty()) return std::unexpected(Error("script exhausted"));
    // A copy, because pop_front destroys the element that front refers to.
    const Step step = steps_.front();
    steps_.pop_front();
    if (step.status == 0) return std::unexpected(Error("dial tcp: connection refused"));
    Response r;
    r.status_code = step.status;
    r.status = std::to_string(step.status);
    // A step without a retryAfter sends no such header, which leaves the pause to the backoff.
    if (!step.retryAfter.empty()) r.headers.push_back({"Retry-After", step.retryAfter});
    return r;
  }

  // One entry for each call of Do, so its size is the number of requests sent.
  std::vector<std::string> methods;

 private:
  std::deque<Step> steps_;
};

TEST(DoWithRetries, WhatIsTriedAgainAndHowLongItWaits) {
  struct Case {
    std::string name;
    std::string method;
    std::deque<ScriptedClient::Step> steps;
    int wantStatus;  // 0: the failure comes back
    std::vector<int64_t> wantPausesSeconds;
  };
  // These run with the default options: three attempts, a first pause of 1 s and a cap of 30 s. So
  // 503, 500, 200 waits 1 and then 2 s and ends on the third try, while a Retry-After of 3600 is
  // cut to 30.
  const std::vector<Case> cases = {
      {"success at once", "GET", {{200}}, 200, {}},
      {"client errors are final", "GET", {{404}}, 404, {}},
      {"server errors with growing pauses", "GET", {{503}, {500}, {200}}, 200, {1, 2}},
      {"throttled, Retry-After honoured", "GET", {{429, "7"}, {200}}, 200, {7}},
      {"Retry-After capped", "PUT", {{503, "3600"}, {200}}, 200, {30}},
      {"Retry-After as a date is ignored",
       "GET",
       {{503, "Wed, 21 Oct 2015 07:28:00 GMT"}, {200}},
       200,
       {1}},
      {"connection failures", "GET", {{0}, {200}}, 200, {1}},
      {"the last answer after the last try", "GET", {{502}, {502}, {502}}, 502, {1, 2}},
      {"the last failure after the last try", "GET", {{0}, {0}, {0}}, 0, {1, 2}},
      // A POST may have acted: only a throttled one is sent again.
      {"POST after a server error", "POST", {{500}, {200}}, 500, {}},
      {"POST after a failure", "POST", {{0}, {200}}, 0, {}},
      {"POST throttled", "POST", {{429}, {201}}, 201, {1}},
  };
  for (const Case& c : cases) {
    ScriptedClient client(c.steps);
    std::vector<int64_t> pauses;
    RetryOptions o;
    // Records each pause in whole seconds and returns at once.
    o.Time.Sleep = [&pauses](Duration d) { pauses.push_back(d.ns / Duration::kSecond); };
    Request r;
    r.method = c.method;
    // Never dialled: the scripted client does not read the URL.
    r.url = "http://127.0.0.1:1/x";
    auto response = DoWithRetries(client, r, o);
    if (c.wantStatus == 0) {
      EXPECT_FALSE(response) << c.name;
    } else {
      // Must stop the test on failure, since the next line dereferences the response.
      ASSERT_TRUE(response) << c.name;
      EXPECT_EQ(response->status_code, c.wantStatus) << c.name;
    }
    // Also shows how often the request was sent again: an empty list means a single try, as for a
    // POST answered with 500.
    EXPECT_EQ(pauses, c.wantPausesSeconds) << c.name;
  }
}

TEST(DoWithRetries, OwnRetryableStatuses) {
  ScriptedClient client({{410}, {410}, {200}});
  RetryOptions o;
  // One more than the script needs, so the loop ends because 200 is not retryable, not because the
  // attempts ran out.
  o.MaxAttempts = 4;
  o.Time.Sleep = [](Duration) {};
  // Replaces the default rule, under which 410 would be final at the first answer.
  o.Retryable = [](int status) { return status == 410; };
  auto response = DoWithRetries(client, Request{}, o);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status_code, 200);
  EXPECT_EQ(client.methods.size(), 3u);
}

}  // namespace
}  // namespace nuvra::http
