/*
 * Drives SoapClient and the operations of vim.h over real HTTP against a fake vSphere server, so
 * that request writing, cookies, fault reading and deadlines are tested together. A test builds a
 * client for the fake's endpoint, calls an operation, then checks both the result and, where the
 * wire matters, the requests that the fake recorded. Failures are checked by text as well as by
 * kind in many places, so rewording an error message breaks tests here. Version negotiation needs
 * no server, and the TLS test starts a fake of its own with a certificate.
 */
#include "platform/vsphereapi/soap.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/vsphereapi/vim.h"
#include "testing/fake-vsphere/fake_vsphere.h"
#include "testing/testutil/test_pki.h"

namespace nuvra::vsphereapi {
namespace {

// The remaining options keep their defaults, on which ServiceContentAndVersion relies when it
// expects version 6.0 in the SOAPAction header.
SoapOptions At(std::string url, bool insecure = false) {
  SoapOptions o;
  o.URL = std::move(url);
  o.Insecure = insecure;
  return o;
}

using fake_vsphere::FakeVSphere;

// Lets the login tests skip RetrieveServiceContent; the first test proves that the fake hands out
// this same reference.
const ManagedObjectReference kSessionManager{"SessionManager", "SessionManager"};

// GoogleTest builds a new fixture for each test, so the recorded calls and the count of open
// sessions start from nothing.
class Soap : public ::testing::Test {
 protected:
  // SoapClient holds a mutex and can be neither copied nor moved. Returning it by value works
  // because the temporary is built directly in the caller's variable.
  SoapClient Client() { return SoapClient(At(fake_.URL() + "/sdk")); }
  FakeVSphere fake_;
};

TEST_F(Soap, ServiceContentAndVersion) {
  SoapClient soap = Client();
  auto sc = RetrieveServiceContent(soap, CallContext::Background());
  ASSERT_TRUE(sc) << sc.error().text();
  EXPECT_EQ(sc->RootFolder, (ManagedObjectReference{"Folder", "group-d1"}));
  EXPECT_EQ(sc->PropertyCollector.Value, "propertyCollector");
  EXPECT_EQ(sc->SearchIndex.Value, "SearchIndex");
  EXPECT_EQ(sc->SessionManager, kSessionManager);
  EXPECT_EQ(sc->VirtualDiskManager.Value, "virtualDiskManager");
  EXPECT_EQ(sc->About.ApiVersion, "7.0.3.0");
  const auto calls = fake_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The quotes are part of the header's value. No user agent was set on this client, so the fake
  // must see none.
  EXPECT_EQ(calls[0].SOAPAction, "\"urn:vim25/6.0\"");
  EXPECT_EQ(calls[0].UserAgent, "");
}

TEST(NegotiateVersion, NewestKnownAtMost) {
  const std::pair<const char*, const char*> cases[] = {
      {"7.0.3.0", "7.0.3.0"}, {"6.5", "6.5"},         {"8.0", "8.0"},
      {"8.0.2.0", "8.0.0.0"}, {"9.0.0.0", "8.0.0.0"}, {"", "8.0.0.0"},
  };
  for (const auto& [server, want] : cases) EXPECT_EQ(NegotiateVersion(server), want) << server;
}

TEST_F(Soap, LoginKeepsTheSessionCookieUntilLogout) {
  SoapClient soap = Client();
  soap.SetUserAgent("Nuvra-Agent-1.2.3");
  soap.SetVersion("7.0.3.0");
  const auto ctx = CallContext::Background();
  // Nothing but the service content and the login without a session.
  auto early = FindByInventoryPath(soap, ctx, {"SearchIndex", "SearchIndex"}, "/DC1");
  // The permission kind comes from the NotAuthenticated fault, not from a check in the client: the
  // request is sent and recorded by the fake.
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), "ServerFaultCode: The session is not authenticated.");
  EXPECT_TRUE(early.error().Is(ErrorKind::kPermission));

  // The password holds what XML must escape.
  auto session =
      Login(soap, ctx, kSessionManager, "administrator@vsphere.local", "s3cret&<pass>", "en_US");
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ(session->UserName, "administrator@vsphere.local");
  EXPECT_TRUE(soap.HasSession());
  EXPECT_EQ(fake_.OpenSessions(), 1);
  // Tests only that the call did not fail; a lookup that finds nothing would pass as well.
  EXPECT_TRUE(FindByInventoryPath(soap, ctx, {"SearchIndex", "SearchIndex"}, "/"));

  ASSERT_TRUE(Logout(soap, ctx, kSessionManager));
  EXPECT_FALSE(soap.HasSession());
  EXPECT_EQ(fake_.OpenSessions(), 0);
  // The same lookup that succeeded before the logout must fail now, which shows that the session
  // has ended.
  auto after = FindByInventoryPath(soap, ctx, {"SearchIndex", "SearchIndex"}, "/");
  ASSERT_FALSE(after);

  for (const auto& c : fake_.Calls()) {
    EXPECT_EQ(c.SOAPAction, "\"urn:vim25/7.0.3.0\"") << c.Method;
    EXPECT_EQ(c.UserAgent, "Nuvra-Agent-1.2.3") << c.Method;
  }
  // Index 1 is the login, because the refused lookup before it was recorded as call 0. A new call
  // placed ahead of the login would shift this index.
  const std::string loginBody = fake_.Calls()[1].Body;
  EXPECT_NE(loginBody.find("<password>s3cret&amp;&lt;pass&gt;</password>"), std::string::npos)
      << loginBody;
}

TEST_F(Soap, FaultsAreReadFromTheirTypes) {
  SoapClient soap = Client();
  auto bad = Login(soap, CallContext::Background(), kSessionManager, "administrator@vsphere.local",
                   "wrong", "en_US");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "ServerFaultCode: Cannot complete login due to an incorrect user name or password.");
  EXPECT_TRUE(bad.error().Is(ErrorKind::kPermission));
  // A refused login must leave no cookie behind, or HasSession would report a session that the
  // server never opened.
  EXPECT_FALSE(soap.HasSession());
  EXPECT_EQ(fake_.OpenSessions(), 0);

  // The task error of a LocalizedMethodFault: its message, or its type.
  Node fault;
  fault.Children = {Node{"fault", "FileNotFound", "", {}, {}},
                    Node{"localizedMessage", "", "File [ds1] x.vmdk was not found", {}, {}}};
  Error e = MethodFaultError(fault);
  EXPECT_EQ(e.text(), "File [ds1] x.vmdk was not found");
  EXPECT_TRUE(e.Is(ErrorKind::kNotExist));
  // Removes localizedMessage, the last child, so that the text has to fall back to the type of the
  // fault element.
  fault.Children.pop_back();
  fault.Children[0].Type = "InvalidDeviceSpec";
  EXPECT_EQ(MethodFaultError(fault).text(), "InvalidDeviceSpec");
  EXPECT_TRUE(MethodFaultError(fault).Is(ErrorKind::kOther));
}

TEST_F(Soap, RequestsKeepTheSchemasOrder) {
  // The fake refuses elements out of order, as a server does.
  SoapClient soap = Client();
  // Uses Call directly because Login writes userName before password; only a handwritten request
  // can send them the wrong way round.
  auto r = soap.Call(CallContext::Background(), "Login", [](Writer& w) {
    w.Ref("_this", kSessionManager);
    w.Text("password", "s3cret&<pass>");
    w.Text("userName", "administrator@vsphere.local");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "ServerFaultCode: userName is out of the order of Login");
}

TEST_F(Soap, TextThatXmlCannotCarryIsNotSent) {
  SoapClient soap = Client();
  // One control character, one sequence that is not UTF-8, and one embedded zero byte. The last
  // needs its length of 8 given, since the string would otherwise end at "nul".
  for (const std::string& text :
       {std::string("a\x01z"), std::string("\xff\xfe"), std::string("nul\0byte", 8)}) {
    auto r = Login(soap, CallContext::Background(), kSessionManager, "u", text, "en_US");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "a text of the request holds characters that XML cannot carry");
  }
  // No request was recorded, so the texts were refused before sending and not by the server.
  EXPECT_TRUE(fake_.Calls().empty());
  // Tabs, line breaks and any other Unicode text go through.
  auto r = Login(soap, CallContext::Background(), kSessionManager, "ü\t\n€", "x", "en_US");
  ASSERT_FALSE(r);
  // The permission error is the fake's answer to an unknown login, so this text did reach it.
  EXPECT_TRUE(r.error().Is(ErrorKind::kPermission));
}

TEST_F(Soap, PasswordsNeverGoInClearTextToAnotherHost) {
  // The host belongs to a range reserved for documentation. Login refuses before it calls the
  // server, so nothing has to listen there.
  SoapClient soap(At("http://192.0.2.10/sdk"));
  auto r = Login(soap, CallContext::Background(), kSessionManager, "u", "p", "en_US");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "refusing to send credentials in clear text to \"http://192.0.2.10/sdk\"");
}

TEST_F(Soap, DeadlinesEndCalls) {
  SoapClient soap = Client();
  // A deadline already one second past must stop the call before a request goes out, hence the
  // empty call list below.
  const auto past = CallContext{std::chrono::steady_clock::now() - std::chrono::seconds(1)};
  auto r = RetrieveServiceContent(soap, past);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context deadline exceeded");
  EXPECT_TRUE(fake_.Calls().empty());

  // The answer is held back 700 ms against a limit of 200 ms, so the deadline passes while the
  // request is under way. Here the kind is checked and the text only printed.
  fake_.SetDelay("RetrieveServiceContent", std::chrono::milliseconds(700));
  r = RetrieveServiceContent(soap,
                             CallContext::WithTimeout(Duration{200 * Duration::kMillisecond}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kTimeout)) << r.error().text();
}

// The path is one that the fake does not serve. The error has to name the operation, the URL and
// the HTTP status, since there is no fault to read.
TEST_F(Soap, AnswersThatAreNoEnvelope) {
  SoapClient soap(At(fake_.URL() + "/elsewhere"));
  auto r = RetrieveServiceContent(soap, CallContext::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "RetrieveServiceContent: unexpected answer from " + fake_.URL() +
                                  "/elsewhere: 404 Not Found");
}

TEST(SoapTLS, CertificateCheckedUnlessInsecure) {
  testutil::TestPki pki;
  ASSERT_TRUE(pki.ok());
  FakeVSphere::Options o;
  o.CertFile = pki.Path("ip.pem");
  o.KeyFile = pki.Path("ip.key");
  FakeVSphere fake(o);
  // Both clients talk to the same server with the same certificate, so the insecure flag alone
  // decides between failure and success.
  SoapClient checked(At(fake.URL() + "/sdk"));
  auto r = RetrieveServiceContent(checked, CallContext::Background());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("certificate"), std::string::npos) << r.error().text();
  SoapClient insecure(At(fake.URL() + "/sdk", true));
  EXPECT_TRUE(RetrieveServiceContent(insecure, CallContext::Background()));
}

}  // namespace
}  // namespace nuvra::vsphereapi
