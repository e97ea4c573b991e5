#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "testing/testutil/loopback.h"

namespace nuvra::testutil {

// An HTTP server on 127.0.0.1 that answers each request with the next of
// the answers set (the last one repeats), whatever was asked: for the tests
// that feed a client answers of a shape no fake of the service would give,
// such as fields of the wrong type.
class CannedServer {
 public:
  struct Answer {
    int Status = 200;
    std::string Body{};
    std::vector<std::pair<std::string, std::string>> Headers{};
    std::string ContentType = "application/json";
  };

  CannedServer() {
    server_.set_error_handler([](const httplib::Request&, httplib::Response&) {});
    auto serve = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      targets_.push_back(req.method + " " + req.target);
      const Answer a =
          answers_.empty() ? Answer{404} : answers_[std::min(next_++, answers_.size() - 1)];
      res.status = a.Status;
      for (const auto& [k, v] : a.Headers) res.set_header(k, v);
      res.set_content(a.Body, a.ContentType);
    };
    server_.Get(".*", serve);
    server_.Post(".*", serve);
    server_.Put(".*", serve);
    server_.Patch(".*", serve);
    server_.Delete(".*", serve);
    port_ = ServeOnLoopback(server_, serving_);
  }
  ~CannedServer() {
    server_.stop();
    serving_.wait();
  }
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The answers from now on, in turn; the count of requests starts again.
  void Set(std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    answers_ = std::move(answers);
    next_ = 0;
    targets_.clear();
  }
  // "<method> <target>" of each request since the answers were set.
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  httplib::Server server_;
  std::future<bool> serving_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Answer> answers_;       // guarded by mu_
  size_t next_ = 0;                   // guarded by mu_
  std::vector<std::string> targets_;  // guarded by mu_
};

// A row of a table of answers a call must fail on.
struct FailingCall {
  std::string name;
  std::vector<CannedServer::Answer> answers;
  std::function<Status()> call;
  std::string want;  // what the error ends with
};

// Serves each row's answers and expects its call to fail with its error.
inline void ExpectEachFails(CannedServer& server, const std::vector<FailingCall>& rows) {
  for (const FailingCall& row : rows) {
    server.Set(row.answers);
    const Status got = row.call();
    ASSERT_FALSE(got) << row.name;
    EXPECT_TRUE(got.error().text().ends_with(row.want)) << row.name << ": " << got.error().text();
  }
}

}  // namespace nuvra::testutil
