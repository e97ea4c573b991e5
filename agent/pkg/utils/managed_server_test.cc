/*
 * Tests the managed server over real loopback connections. HelloServer makes a small server,
 * Listen binds it to a free port, and Get fetches a path from that port. The tests follow the
 * states from bound through serving to closed, and check that a port can be bound again right
 * after Close. The last two cover a port already taken and a missing server.
 */
#include "agent/pkg/utils/managed_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/http/client.h"
#include "platform/http/server.h"
#include "testing/testutil/loopback.h"

namespace nuvra::utils {
namespace {

// "/" answers "hi"; "/slow" once release is set.
class Hello : public http::ServerHandler {
 public:
  // A request for "/slow" holds its thread until a test sets release, which stands for a request
  // still in progress.
  http::ServerResponse Serve(http::ServerRequest req) const override {
    if (req.path == "/slow") {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    http::ServerResponse res;
    res.body = req.path == "/slow" ? "late" : "hi";
    return res;
  }
  // Mutable because Serve is const, and atomic because the test's thread sets it while a server
  // thread reads it.
  mutable std::atomic<bool> release{false};
};

std::shared_ptr<http::Server> HelloServer(std::shared_ptr<Hello> handler = nullptr) {
  http::ServerOptions o;
  o.limits.ioThreads = 1;
  o.limits.workers = 1;
  auto made = http::Server::New(o, handler ? handler : std::make_shared<Hello>());
  // ASSERT macros need a function that returns void, so a failure here ends the program instead.
  if (!made) std::abort();
  return *made;
}

Result<http::Response> Get(int port, const std::string& path = "/") {
  http::ClientOptions o;
  // A proxy named in the environment must not come between the test and its loopback server.
  o.proxy_from_environment = false;
  http::Request r;
  r.url = "http://127.0.0.1:" + std::to_string(port) + path;
  return http::NewClient(o)->Do(r);
}

// Has no time limit of its own: a server that never completes hangs the test.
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

  auto res = Get(listener->port);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "hi");
  EXPECT_FALSE(m->HasCompleted());
  EXPECT_FALSE(m->Result());

  ASSERT_TRUE(m->Close());
  WaitCompleted(*m);
  ASSERT_TRUE(m->Result());
  EXPECT_EQ(m->Result()->text(), kServerClosed);

  // The port is free again at once.
  auto server2 = HelloServer();
  // Asks for the exact port just released, not for 0, so that this fails if Close left the old
  // socket bound.
  auto listener2 = Listen(*server2, "127.0.0.1", listener->port);
  ASSERT_TRUE(listener2) << listener2.error().text();
  auto m2 = NewManagedServer(server2, *listener2);
  ASSERT_TRUE(m2->Start());
  auto res2 = Get(listener->port);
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
    // Without Start no completion is ever recorded, and waiting for it would not end.
    if (start) {
      WaitCompleted(*m);
      EXPECT_EQ(m->Result()->text(), kServerClosed);
    }
  }
}

TEST(ManagedServerTest, CloseDoesNotWaitForRequestsInProgress) {
  auto hello = std::make_shared<Hello>();
  auto server = HelloServer(hello);
  auto listener = Listen(*server, "127.0.0.1", 0);
  ASSERT_TRUE(listener);
  auto m = NewManagedServer(server, *listener);
  ASSERT_TRUE(m->Start());
  // The answer is dropped, since Close is expected to cut this connection before one arrives.
  std::thread client([port = listener->port] { (void)Get(port, "/slow"); });
  // Gives the request time to reach the handler before the server is closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Release is still false here, so a Close that waited for the handler would never return.
  ASSERT_TRUE(m->Close());
  EXPECT_TRUE(m->HasCompleted());
  auto other = HelloServer();
  EXPECT_TRUE(Listen(*other, "127.0.0.1", listener->port));
  // Lets the handler leave its loop; the thread must be joined before its object is destroyed.
  hello->release = true;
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
  // The error number survives beside the text, so callers can test for a taken port without
  // parsing words.
  EXPECT_EQ(listener.error().errnum(), EADDRINUSE);
}

TEST(ManagedServerTest, AbsentServer) {
  auto m = NewManagedServer(nullptr, std::nullopt);
  EXPECT_EQ(m->Start().error().text(), "nil object");
  EXPECT_EQ(m->Close().error().text(), "Invalid server structure");
  EXPECT_FALSE(m->HasCompleted());
  // Still false after the Start above, because the null check comes before the flag is set.
  EXPECT_FALSE(m->StartCalled());
  EXPECT_FALSE(m->Result());
  EXPECT_EQ(m->Server(), nullptr);
}

}  // namespace
}  // namespace nuvra::utils
