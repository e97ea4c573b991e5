#include "agent/pkg/utils/managed_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "testing/testutil/loopback.h"

namespace nuvra::utils {
namespace {

std::shared_ptr<httplib::Server> HelloServer() {
  auto s = std::make_shared<httplib::Server>();
  s->Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hi", "text/plain");
  });
  return s;
}

void WaitCompleted(ManagedServer& m) {
  while (!m.HasCompleted()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(ManagedServerTest, StartServeCloseAndRestartOnTheSamePort) {
  auto server = HelloServer();
  auto listener = Listen(*server, "127.0.0.1", 0);
  ASSERT_TRUE(listener);
  auto m = NewManagedServer(server, *listener);
  EXPECT_FALSE(m->StartCalled());
  ASSERT_TRUE(m->Start());
  EXPECT_TRUE(m->StartCalled());
  auto again = m->Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Start can be called only once");

  httplib::Client c("127.0.0.1", listener->port);
  auto res = c.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "hi");
  EXPECT_FALSE(m->HasCompleted());
  EXPECT_FALSE(m->Result());

  ASSERT_TRUE(m->Close());
  WaitCompleted(*m);
  ASSERT_TRUE(m->Result());
  EXPECT_EQ(m->Result()->text(), kServerClosed);

  // The port is free again at once.
  auto server2 = HelloServer();
  auto listener2 = Listen(*server2, "127.0.0.1", listener->port);
  ASSERT_TRUE(listener2) << listener2.error().text();
  auto m2 = NewManagedServer(server2, *listener2);
  ASSERT_TRUE(m2->Start());
  httplib::Client c2("127.0.0.1", listener->port);
  auto res2 = c2.Get("/");
  ASSERT_TRUE(res2);
  EXPECT_EQ(res2->body, "hi");
  ASSERT_TRUE(m2->Close());
}

TEST(ManagedServerTest, CloseRightAfterStartAndWithoutStartFreesThePort) {
  for (bool start : {true, false}) {
    auto server = HelloServer();
    auto listener = Listen(*server, "127.0.0.1", 0);
    ASSERT_TRUE(listener);
    auto m = NewManagedServer(server, *listener);
    if (start) {
      ASSERT_TRUE(m->Start());
    }
    ASSERT_TRUE(m->Close());
    auto other = HelloServer();
    EXPECT_TRUE(Listen(*other, "127.0.0.1", listener->port)) << "start=" << start;
    if (start) {
      WaitCompleted(*m);
      EXPECT_EQ(m->Result()->text(), kServerClosed);
    }
  }
}

TEST(ManagedServerTest, CloseDoesNotWaitForRequestsInProgress) {
  auto server = std::make_shared<httplib::Server>();
  std::atomic<bool> release{false};
  server->Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    res.set_content("late", "text/plain");
  });
  auto listener = Listen(*server, "127.0.0.1", 0);
  ASSERT_TRUE(listener);
  auto m = NewManagedServer(server, *listener);
  ASSERT_TRUE(m->Start());
  std::thread client([port = listener->port] {
    httplib::Client c("127.0.0.1", port);
    (void)c.Get("/slow");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(m->Close());
  auto other = HelloServer();
  EXPECT_TRUE(Listen(*other, "127.0.0.1", listener->port));
  release = true;
  client.join();
}

TEST(ManagedServerTest, ListenFailureKeepsItsReason) {
  // A holder that does not share its port.
  testutil::LoopbackListener holder;
  const int port = holder.port();
  auto server = HelloServer();
  auto listener = Listen(*server, "127.0.0.1", port);
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error().text(),
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": address already in use");
  EXPECT_EQ(listener.error().errnum(), EADDRINUSE);
}

TEST(ManagedServerTest, AbsentServer) {
  auto m = NewManagedServer(nullptr, std::nullopt);
  EXPECT_EQ(m->Start().error().text(), "nil object");
  EXPECT_EQ(m->Close().error().text(), "Invalid server structure");
  EXPECT_FALSE(m->HasCompleted());
  EXPECT_FALSE(m->StartCalled());
  EXPECT_FALSE(m->Result());
  EXPECT_EQ(m->Server(), nullptr);
}

}  // namespace
}  // namespace nuvra::utils
