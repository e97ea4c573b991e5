/*
 * Checks remote sources in three stages: registering them, failing while no client is installed,
 * and reading or watching through an in-process fake. The client is process-wide, so the
 * WithClient fixture installs its fake before each of its tests and removes it afterwards, which
 * keeps the test without a client independent of order. Documents travel from the fake's maps, or
 * through the callback it stores, into the instance, where Get reads them.
 */
#include "ormel/remote.h"

#include <gtest/gtest.h>

#include "ormel/ormel.h"

namespace nuvra {
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.TypeName() << " " << v.String(); }
}  // namespace nuvra

namespace nuvra::ormel {
namespace {

constexpr std::string_view kNoClient =
    "Remote Configurations Error: Enable the remote features by installing a remote "
    "configuration client";

TEST(Remote, Registration) {
  auto o = New();
  // Provider names are matched exactly, so "ETCD" is refused although "etcd" is accepted.
  for (std::string bad : {"redis", "", "ETCD"}) {
    auto r = o->AddRemoteProvider(bad, "http://127.0.0.1:2379", "/config");
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(IsUnsupportedRemoteProviderError(r.error()));
    EXPECT_EQ(r.error().text(), "Unsupported Remote Provider Type \"" + bad + "\"");
    auto s = o->AddSecureRemoteProvider(bad, "http://127.0.0.1:2379", "/config", "/k.gpg");
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(IsUnsupportedRemoteProviderError(s.error()));
  }
  // Seven calls succeed but leave four records: exact repeats and an empty endpoint are accepted
  // without adding anything.
  ASSERT_TRUE(o->AddRemoteProvider("etcd", "http://127.0.0.1:2379", "/config").has_value());
  ASSERT_TRUE(o->AddRemoteProvider("etcd", "http://127.0.0.1:2379", "/config").has_value());
  ASSERT_TRUE(o->AddRemoteProvider("consul", "", "/config").has_value());  // no endpoint: nothing
  ASSERT_TRUE(o->AddRemoteProvider("etcd", "http://127.0.0.1:2379", "/other").has_value());
  ASSERT_TRUE(o->AddSecureRemoteProvider("firestore", "project", "/config", "/k.gpg").has_value());
  ASSERT_TRUE(o->AddSecureRemoteProvider("firestore", "project", "/config", "/k.gpg").has_value());
  // Differs from the first record only in its keyring, which is enough to make it a new one.
  ASSERT_TRUE(
      o->AddSecureRemoteProvider("etcd", "http://127.0.0.1:2379", "/config", "/k.gpg").has_value());
  const auto& rps = o->RemoteProviders();
  ASSERT_EQ(rps.size(), 4u);
  EXPECT_EQ(rps[0]->Provider(), "etcd");
  EXPECT_EQ(rps[0]->Endpoint(), "http://127.0.0.1:2379");
  EXPECT_EQ(rps[0]->Path(), "/config");
  EXPECT_EQ(rps[0]->SecretKeyring(), "");
  EXPECT_EQ(rps[1]->Path(), "/other");
  EXPECT_EQ(rps[2]->Provider(), "firestore");
  EXPECT_EQ(rps[2]->SecretKeyring(), "/k.gpg");
  EXPECT_EQ(rps[3]->SecretKeyring(), "/k.gpg");
}

TEST(Remote, WithoutClient) {
  ASSERT_EQ(GetRemoteConfigClient(), nullptr);
  auto o = New();
  ASSERT_TRUE(o->AddRemoteProvider("etcd", "http://127.0.0.1:2379", "/config").has_value());
  // The three operations share one signature, so a single loop can call them through a member
  // pointer.
  for (auto op :
       {&Ormel::ReadRemoteConfig, &Ormel::WatchRemoteConfig, &Ormel::WatchRemoteConfigOnChannel}) {
    auto r = ((*o).*op)();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(IsRemoteConfigError(r.error()));
    EXPECT_EQ(r.error().text(), kNoClient);
  }
}

// An in-process client: documents by path; a path without a document fails.
class FakeClient : public RemoteConfigClient {
 public:
  // Answers Get by path, while the map below answers Watch, so a test can give a watched document
  // a newer version.
  std::map<std::string, std::string> docs;
  std::map<std::string, std::string> next;
  // The callback from the latest WatchChannel call; empty before it and again after the stop
  // function runs.
  std::function<void(const RemoteResponse&)> deliver;
  int stops = 0;

  Result<std::string> Get(const RemoteProvider& rp) override { return Find(docs, rp); }
  Result<std::string> Watch(const RemoteProvider& rp) override { return Find(next, rp); }
  Result<std::function<void()>> WatchChannel(
      const RemoteProvider&, std::function<void(const RemoteResponse&)> fn) override {
    deliver = std::move(fn);
    // Captures this, so the fake must outlive the stop function. The fixture's own pointer keeps
    // it alive during a test.
    return std::function<void()>([this] {
      ++stops;
      deliver = nullptr;
    });
  }

 private:
  static Result<std::string> Find(const std::map<std::string, std::string>& m,
                                  const RemoteProvider& rp) {
    auto it = m.find(rp.Path());
    if (it == m.end()) return std::unexpected(Error("key not found"));
    return it->second;
  }
};

class WithClient : public ::testing::Test {
 protected:
  void SetUp() override { SetRemoteConfigClient(client_); }
  void TearDown() override { SetRemoteConfigClient(nullptr); }
  std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>();
};

TEST_F(WithClient, FirstSourceThatAnswersAndParses) {
  client_->docs = {{"/broken", "a: [unclosed\n"}, {"/good", "a: 1\nb: {c: x}\n"}};
  client_->next = {{"/good", "a: 2\n"}};
  auto o = New();
  o->SetConfigType("yaml");
  // A client is installed but no provider is registered, so all three calls run out of sources.
  for (const auto* name : {"Remote", "WatchRemote", "OnChannel"}) {
    // Compared as std::string because two const char pointers would be compared by address.
    auto r = name == std::string("Remote")        ? o->ReadRemoteConfig()
             : name == std::string("WatchRemote") ? o->WatchRemoteConfig()
                                                  : o->WatchRemoteConfigOnChannel();
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().text(), "Remote Configurations Error: No Files Found") << name;
  }
  // Providers are tried in this order: the first has no document, the second does not parse, and
  // the third supplies the values.
  for (const auto* path : {"/missing", "/broken", "/good"}) {
    ASSERT_TRUE(o->AddRemoteProvider("etcd", "http://127.0.0.1:2379", path).has_value());
  }
  o->SetDefault("a", 0);
  ASSERT_TRUE(o->ReadRemoteConfig().has_value());
  EXPECT_EQ(o->Get("a"), Value(1));
  EXPECT_EQ(o->GetString("b.c"), "x");
  // The configuration layer stays above the remote one.
  ASSERT_TRUE(o->ReadConfig("a: 9\n").has_value());
  EXPECT_EQ(o->Get("a"), Value(9));
  // Empty text clears a from the configuration layer, so the remote value shows through again.
  ASSERT_TRUE(o->ReadConfig("").has_value());

  ASSERT_TRUE(o->WatchRemoteConfig().has_value());
  EXPECT_EQ(o->Get("a"), Value(2));
  EXPECT_EQ(o->GetString("b.c"), "x");  // parsed into the layer, not replacing it

  // With both maps empty every provider fails, which gives the same error as having none.
  client_->docs.clear();
  client_->next.clear();
  EXPECT_EQ(o->ReadRemoteConfig().error().text(), "Remote Configurations Error: No Files Found");
}

TEST_F(WithClient, ChannelUpdatesUntilTheInstanceEnds) {
  auto o = New();
  o->SetConfigType("yaml");
  ASSERT_TRUE(o->AddRemoteProvider("consul", "127.0.0.1:8500", "/first").has_value());
  ASSERT_TRUE(o->AddRemoteProvider("consul", "127.0.0.1:8500", "/second").has_value());
  ASSERT_TRUE(o->WatchRemoteConfigOnChannel().has_value());
  ASSERT_TRUE(client_->deliver);
  // The fake calls back on the test's own thread, so the update is complete when deliver returns.
  client_->deliver({"a: 1\n", std::nullopt});
  EXPECT_EQ(o->Get("a"), Value(1));
  client_->deliver({"a: [broken\n", std::nullopt});        // ignored
  client_->deliver({"a: 3\n", Error("lost connection")});  // ignored
  EXPECT_EQ(o->Get("a"), Value(1));
  client_->deliver({"a: 2\n", std::nullopt});
  EXPECT_EQ(o->Get("a"), Value(2));
  // Destroying the instance has to stop the watch, or a later delivery would reach a dead object.
  // Two providers are registered but a single stop is counted, so only one was being watched.
  o.reset();
  EXPECT_EQ(client_->stops, 1);
  EXPECT_FALSE(client_->deliver);
}

}  // namespace
}  // namespace nuvra::ormel
