#include "platform/vcdapi/client.h"

#include <gtest/gtest.h>

#include <functional>
#include <pugixml.hpp>

#include "testing/fake-vcd/installation.h"
#include "testing/testutil/canned_server.h"
#include "testing/testutil/status.h"

namespace nuvra::vcdapi {
namespace {

class Api : public ::testing::Test {
 protected:
  void SetUp() override { fake_.SetOrgs({fake_vcd::Installation()}); }

  fake_vcd::FakeVCD fake_{fake_vcd::TheCredentials()};
  Client api_{{fake_.URL() + "/"}};
};

TEST_F(Api, SessionTokenOnEveryRequestUntilLogout) {
  auto refused = api_.GetOrgByName(fake_vcd::kOrg);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "API Error: 401: This operation is denied.");
  EXPECT_TRUE(refused.error().Is(ErrorKind::kPermission));

  auto wrong = api_.Login(fake_vcd::kUser, fake_vcd::kOrg, "wrong");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "API Error: 401: Invalid credentials");

  ASSERT_TRUE(api_.Login(fake_vcd::kUser, fake_vcd::kOrg, fake_vcd::kPassword));
  auto org = api_.GetOrgByName(fake_vcd::kOrg);
  ASSERT_TRUE(org) << org.error().text();
  EXPECT_EQ(org->Name, "acme");
  auto vdc = api_.GetVdcByName(*org, fake_vcd::kVdc);
  ASSERT_TRUE(vdc) << vdc.error().text();
  EXPECT_EQ(vdc->ID, "urn:vcloud:vdc:1c0b6d7e-3a51-4bd0-9f0a-5a8b1d3e2c10");
  ASSERT_EQ(vdc->ComputeCapacity.size(), 2u);
  EXPECT_FALSE(vdc->ComputeCapacity[0].Memory);
  EXPECT_EQ(vdc->ComputeCapacity[1].Memory->Limit, 10000);
  auto vapp = api_.GetVAppByName(*vdc, fake_vcd::kVApp);
  ASSERT_TRUE(vapp) << vapp.error().text();
  ASSERT_EQ(vapp->Children.size(), 2u);
  EXPECT_EQ(vapp->Children[0].ID, std::string("urn:vcloud:vm:") + fake_vcd::kM1);

  auto missing = api_.GetVdc(fake_.URL() + "/vdc/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "API Error: 403: No access to entity");
  auto nothing = api_.Get(fake_.URL() + "/nothing/here");
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(nothing.error().Is(ErrorKind::kNotExist));
  auto noVdc = api_.GetVdcByName(*org, "VDC1");
  ASSERT_FALSE(noVdc);
  EXPECT_EQ(noVdc.error().text(), "[ENF] entity not found");
  EXPECT_TRUE(noVdc.error().Is(ErrorKind::kNotExist));

  ASSERT_TRUE(api_.Logout());
  EXPECT_EQ(fake_.Logouts(), 1);
  EXPECT_EQ(fake_.LiveSessions(), 0);
  EXPECT_FALSE(api_.GetOrg(org->HREF));
}

TEST_F(Api, QueryParametersAreEncoded) {
  ASSERT_TRUE(api_.Login(fake_vcd::kUser, fake_vcd::kOrg, fake_vcd::kPassword));
  fake_.Update([](std::vector<fake_vcd::Org>& orgs) {
    orgs[0].Vdcs[0].Name = "vdc one&two";
    orgs[0].Vdcs[0].Profiles = {{"p1", "gold"}};
  });
  auto page = api_.Query({{"type", "orgVdcStorageProfile"},
                          {"format", "records"},
                          {"filter", "(vdcName==vdc one&two)"},
                          {"page", "1"}});
  ASSERT_TRUE(page) << page.error().text();
  ASSERT_EQ(page->Records.size(), 1u);
  EXPECT_EQ(page->Records[0].Kind, "OrgVdcStorageProfileRecord");
  EXPECT_EQ(page->Records[0].Get("name"), "gold");
  EXPECT_EQ(page->Records[0].Get("vdcName"), "vdc one&two");
}

// A client that only counts what it is asked to send.
class Counting : public http::Client {
 public:
  Result<http::Response> Do(const http::Request&) override {
    ++calls;
    return http::Response{200, "200 OK", {}, ""};
  }
  int calls = 0;
};

// The login's password and the session token go over plain http to a
// loopback host only, as vSphere's login does.
TEST_F(Api, NoCredentialsInClearTextToOtherHosts) {
  auto counting = std::make_shared<Counting>();
  Client remote({"http://vcd.example.invalid/api", false, kApiVersion, counting});
  auto login = remote.Login(fake_vcd::kUser, fake_vcd::kOrg, fake_vcd::kPassword);
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().text(),
            "refusing to send credentials in clear text to "
            "\"http://vcd.example.invalid/api/sessions\"");
  EXPECT_EQ(counting->calls, 0);

  // Over TLS the request goes out.
  Client tls({"https://vcd.example.invalid/api", false, kApiVersion, counting});
  (void)tls.Login(fake_vcd::kUser, fake_vcd::kOrg, fake_vcd::kPassword);
  EXPECT_EQ(counting->calls, 1);

  // A session on the loopback stand-in keeps its token off other hosts,
  // whatever address an answer names.
  ASSERT_TRUE(api_.Login(fake_vcd::kUser, fake_vcd::kOrg, fake_vcd::kPassword));
  auto elsewhere = api_.GetXML("http://vcd.example.invalid/api/org/1");
  ASSERT_FALSE(elsewhere);
  EXPECT_TRUE(elsewhere.error().text().starts_with("refusing to send credentials in clear text"));
  EXPECT_TRUE(api_.GetOrgByName(fake_vcd::kOrg));
}

// Answers whose numbers or truth values are text of another kind: an error
// naming the field.
TEST(Answers, WronglyTypedFieldsAreErrorsNamingThem) {
  testutil::CannedServer server;
  Client api({server.URL() + "/api"});
  const std::string base = server.URL() + "/api/";
  struct Case {
    std::string name;
    std::string body;
    std::function<Status()> call;
    std::string want;
  };
  using testutil::StatusOf;
  const std::string ns = R"( xmlns="http://www.vmware.com/vcloud/v1.5")";
  const std::vector<Case> cases = {
      {"disk size in words", "<Disk" + ns + R"( name="etcd" sizeMb="big"/>)",
       [&] { return StatusOf(api.GetDisk(base + "disk/1")); },
       R"(xml: cannot unmarshal "big" into field sizeMb of type int64)"},
      {"query total past int64",
       "<QueryResultRecords" + ns + R"( total="99999999999999999999" page="1"/>)",
       [&] {
         return StatusOf(api.Query({{"type", "vm"}}));
       },
       R"(xml: cannot unmarshal "99999999999999999999" into field total of type int64)"},
      {"capacity limit as truth value",
       "<Vdc" + ns +
           R"( name="vdc"><ComputeCapacity><Cpu><Units>MHz</Units><Limit>true</Limit>)"
           "</Cpu></ComputeCapacity></Vdc>",
       [&] { return StatusOf(api.GetVdc(base + "vdc/1")); },
       R"(xml: cannot unmarshal "true" into field Limit of type int64)"},
  };
  for (const Case& c : cases) {
    server.Set({{200, c.body, {}, "application/xml"}});
    const Status got = c.call();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace nuvra::vcdapi
