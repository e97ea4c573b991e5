/*
 * Checks the read-only inventory calls of the vCD client against the loopback fake server. The
 * fixture extends the fake's first organisation with a second VDC, lists longer than a page, and
 * networks and gateways of several kinds; each fixture test then logs in and compares the answers
 * with that data. The expected counts, orders and texts follow from the fixture's numbers and must
 * change with them. Some tests alter the fake again to provoke an error or a new answer. HasIP and
 * GetUUIDFromURN are tested on plain values, without the server.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "common/pkg/cloud-client/vmware/vcd/test_util.h"
#include "platform/json/json.h"
#include "platform/yaml/yaml.h"

namespace nuvra::vcd {
namespace {

// Pads n with zeros to twelve digits, so Id(300) ends in 000000000300 and the whole has the
// 8-4-4-4-12 form of a UUID. Its 36 characters and the terminator fit the buffer.
std::string Id(int n) {
  char id[40];
  std::snprintf(id, sizeof id, "0e8a0000-0000-4000-8000-%012d", n);
  return id;
}

class Inventory : public testing::VcdTest {
 protected:
  void SetUp() override {
    // Must come first: the base class installs the organisation that orgs[0] refers to below.
    VcdTest::SetUp();
    fake_.Update([](std::vector<fake_vcd::Org>& orgs) {
      fake_vcd::Org& o = orgs[0];
      fake_vcd::Vdc second;
      second.ID = Id(900);
      second.Name = "vdc2";
      // A profile outside the VDC under test. If it leaked into the storage profile list, the
      // count there would be 131 instead of 130.
      second.Profiles = {{Id(901), "other-vdc-profile"}};
      o.Vdcs.push_back(second);
      o.DuplicateVdcLinks = true;
      // More than a page of templates and of storage profiles.
      for (int i = 0; i < 130; ++i) {
        char name[16];
        // Names run down while ids run up, so the order of insertion is the reverse of the name
        // order, and the sorting test cannot pass on unsorted answers.
        std::snprintf(name, sizeof name, "t%03d", 129 - i);
        o.Templates.push_back(
            {Id(i), i % 2 == 0 ? "zeta" : "alpha", name, 1 + i % 3, 2, 1024 * (1 + i % 4)});
        std::snprintf(name, sizeof name, "p%03d", i);
        o.Vdcs[0].Profiles.push_back({Id(200 + i), name});
      }
      fake_vcd::Vdc& v = o.Vdcs[0];
      // The number after the name is the link type: 1 is expected as routed, 0 as direct, 2 as
      // isolates and 7 as unknown. Only routed-net has address ranges, in two scopes of two and
      // one, and allocated addresses, in three lists with an empty one in the middle.
      v.Networks = {
          {Id(300),
           "routed-net",
           1,
           "gw1",
           "10.0.0.1",
           "255.255.255.0",
           "10.0.0.2",
           "10.0.0.3",
           {{{"10.0.0.10", "10.0.0.20"}, {"10.0.0.30", "10.0.0.40"}}, {{"10.0.1.10", "10.0.1.20"}}},
           {{"10.0.0.10", "10.0.0.11"}, {}, {"10.0.0.12"}}},
          {Id(301), "direct-net", 0, "", "192.168.0.1", "255.255.0.0", "", "", {}, {}},
          {Id(302), "isolated-net", 2, "", "172.16.0.1", "255.255.255.0", "", "", {}, {}},
          {Id(303), "strange-net", 7, "", "", "", "", "", {}, {}},
      };
      // Only gw1 has interfaces: two uplinks, of which one is not a default, and an internal one
      // that is flagged as default to show that the type decides. gw2 and gw3 have no interface
      // list at all.
      v.Gateways = {
          {Id(400), "gw1", false,
           std::vector<fake_vcd::GatewayInterface>{
               {"ext1",
                "uplink",
                true,
                {{"1.1.1.1", "255.255.255.0", "1.1.1.5", false},
                 {"2.2.2.1", "255.255.255.0", "2.2.2.5", true},
                 {"3.3.3.1", "255.255.255.0", "3.3.3.5", true}}},
               {"ext2", "uplink", false, {{"4.4.4.1", "255.255.255.0", "4.4.4.5", true}}},
               {"int1", "internal", true, {{"5.5.5.1", "255.255.255.0", "5.5.5.5", true}}},
           }},
          {Id(401), "gw2", true, std::nullopt},
          {Id(402), "gw3", false, std::nullopt},
      };
    });
  }
};

TEST_F(Inventory, VdcNamesOncePerLink) {
  auto c = NewClient(fake_.URL(), false, fake_vcd::kUser, fake_vcd::kPassword, fake_vcd::kOrg);
  ASSERT_TRUE(c);
  // The fake is set to repeat its VDC links, yet each name is expected once.
  EXPECT_EQ((*c)->GetVdcs(), (std::vector<std::string>{"vdc1", "vdc2"}));
}

TEST_F(Inventory, TemplatesOfEveryPageSortedByCatalogAndName) {
  auto c = NewClient(fake_.URL(), false, fake_vcd::kUser, fake_vcd::kPassword, fake_vcd::kOrg);
  ASSERT_TRUE(c);
  auto t = (*c)->GetVAppTemplates();
  ASSERT_TRUE(t) << t.error().text();
  ASSERT_EQ(t->size(), 130u);
  // 130 templates in two requests: the second page is fetched, and nothing is asked for after it.
  EXPECT_EQ(fake_.Count("GET", "/api/query"), 2);
  EXPECT_EQ((*t)[0].CatalogName, "alpha");
  EXPECT_EQ((*t)[0].TemplateName, "t000");
  // The 65 odd values of i went to alpha with the even names t000 to t128, which fill indexes 0 to
  // 64; zeta starts at 65 with the odd names.
  EXPECT_EQ((*t)[64].TemplateName, "t128");
  EXPECT_EQ((*t)[65].CatalogName, "zeta");
  EXPECT_EQ((*t)[65].TemplateName, "t001");
  EXPECT_EQ((*t)[129].TemplateName, "t129");
  for (size_t i = 1; i < t->size(); ++i) {
    const auto& a = (*t)[i - 1];
    const auto& b = (*t)[i];
    // The strict comparison also fails on a repeated record, such as a page read twice.
    EXPECT_TRUE(a.CatalogName < b.CatalogName ||
                (a.CatalogName == b.CatalogName && a.TemplateName < b.TemplateName));
  }
  // t000 is template 129: 1 + 129 % 3 VMs, 1024 * (1 + 129 % 4) MB.
  EXPECT_EQ((*t)[0].NumberOfVMs, 1);
  EXPECT_EQ((*t)[0].NumberOfCpus, 2);
  EXPECT_EQ((*t)[0].MemoryAllocationMB, 2048);
  EXPECT_EQ(json::Write(ToValue((*t)[0])).value(),
            R"({"catalogName":"alpha","memoryAllocationMB":2048,"numberOfCpus":2,)"
            R"("numberOfVMs":1,"templateName":"t000"})");
}

TEST_F(Inventory, StorageProfilesAndGatewaysOfTheVdcOverAllPages) {
  auto vdc = Vdc();
  ASSERT_TRUE(vdc);
  auto profiles = vdc->GetVdcStorageProfiles();
  ASSERT_TRUE(profiles) << profiles.error().text();
  ASSERT_EQ(profiles->size(), 130u);
  EXPECT_EQ(profiles->front(), "p000");
  EXPECT_EQ(profiles->back(), "p129");
  // Counted before the gateways are asked for, so both requests belong to the profiles.
  EXPECT_EQ(fake_.Count("GET", "/api/query"), 2);
  EXPECT_EQ(vdc->GetEdgeGateways(), (std::vector<std::string>{"gw1", "gw2", "gw3"}));
}

TEST_F(Inventory, OrganisationNetworks) {
  auto vdc = Vdc();
  ASSERT_TRUE(vdc);
  auto nets = vdc->GetOrgNetworks();
  ASSERT_TRUE(nets) << nets.error().text();
  ASSERT_EQ(nets->size(), 2u) << "direct and unknown link types are left out";
  // isolated-net is expected ahead of routed-net, the opposite of the fixture's order.
  const OrgNetwork& routed = (*nets)[1];
  EXPECT_EQ((*nets)[0].Name, "isolated-net");
  EXPECT_EQ((*nets)[0].Type, "isolates");
  EXPECT_FALSE((*nets)[0].StaticIPRanges) << "no IP scope";
  EXPECT_EQ(routed.ID, Id(300));
  EXPECT_EQ(routed.Type, "routed");
  EXPECT_EQ(routed.EdgeGateway, "gw1");
  EXPECT_EQ(routed.Gateway, "10.0.0.1");
  EXPECT_EQ(routed.DNS2, "10.0.0.3");
  ASSERT_TRUE(routed.StaticIPRanges);
  // The ranges of both scopes end up in one list, 2 + 1 = 3, so index 2 is the only range of the
  // second scope.
  ASSERT_EQ(routed.StaticIPRanges->size(), 3u);
  EXPECT_EQ((*routed.StaticIPRanges)[2].StartAddress, "10.0.1.10");
  EXPECT_EQ(json::Write(ToValue(routed)).value(),
            R"({"dns1":"10.0.0.2","dns2":"10.0.0.3","edgeGateway":"gw1","gateway":"10.0.0.1",)"
            R"("id":")" +
                Id(300) +
                R"(","name":"routed-net","netmask":"255.255.255.0","staticIpRanges":[)"
                R"({"endAddress":"10.0.0.20","startAddress":"10.0.0.10"},)"
                R"({"endAddress":"10.0.0.40","startAddress":"10.0.0.30"},)"
                R"({"endAddress":"10.0.1.20","startAddress":"10.0.1.10"}],"type":"routed"})");
  // isolated-net has no edge gateway, DNS servers or ranges, and their keys are expected to be
  // missing rather than written empty.
  EXPECT_EQ(yaml::Write(ToValue((*nets)[0])),
            "gateway: 172.16.0.1\nid: " + Id(302) +
                "\nname: isolated-net\nnetmask: 255.255.255.0\ntype: isolates\n");

  // Lookup by name also finds the link types that GetOrgNetworks leaves out.
  auto direct = vdc->GetOrgNetworkByName("direct-net");
  ASSERT_TRUE(direct) << direct.error().text();
  EXPECT_EQ(direct->Type, "direct");
  EXPECT_EQ(direct->ID, Id(301));
  EXPECT_EQ(vdc->GetOrgNetworkByName("strange-net")->Type, "unknown");
  // Names are compared with their case: only the capital R differs from an existing network.
  auto missing = vdc->GetOrgNetworkByName("Routed-net");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Could not find VCD orgNetwork with name Routed-net");

  // This URN lacks its fourth part, the id. One such network fails the whole listing instead of
  // being skipped.
  fake_.Update([](std::vector<fake_vcd::Org>& orgs) {
    orgs[0].Vdcs[0].Networks[0].URN = "urn:vcloud:network";
  });
  auto bad = vdc->GetOrgNetworks();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "could not parse VDC network URN: urn:vcloud:network");
}

TEST_F(Inventory, AllocatedAddressesFlattened) {
  auto vdc = Vdc();
  ASSERT_TRUE(vdc);
  EXPECT_EQ(vdc->GetOrgNetworkAllocatedAddresses(Id(300)),
            (std::vector<std::string>{"10.0.0.10", "10.0.0.11", "10.0.0.12"}));
  // A network without allocated addresses gives an empty list, not an error.
  EXPECT_EQ(vdc->GetOrgNetworkAllocatedAddresses(Id(301)), std::vector<std::string>{});
  auto missing = vdc->GetOrgNetworkAllocatedAddresses("../vdc/x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "error retrieving allocated addresses: API Error: 403: No access to entity");
  // The id stays one path segment: the server saw it escaped.
  EXPECT_EQ(fake_.Requests().back(), "GET /api/network/../vdc/x/allocatedAddresses");
}

TEST_F(Inventory, EdgeGatewayUplinks) {
  auto vdc = Vdc();
  ASSERT_TRUE(vdc);
  auto uplinks = vdc->GetEdgeGatewayUplinkNetworks("gw1");
  ASSERT_TRUE(uplinks);
  // gw1 has three interfaces; int1 is dropped because it is not an uplink.
  ASSERT_EQ(uplinks->size(), 2u);
  EXPECT_EQ((*uplinks)[0].Name, "ext1");
  EXPECT_TRUE((*uplinks)[0].UseAsDefault);
  EXPECT_EQ((*uplinks)[0].DefaultIP, "3.3.3.5") << "the last default participation wins";
  EXPECT_EQ((*uplinks)[1].Name, "ext2");
  EXPECT_FALSE((*uplinks)[1].UseAsDefault);
  EXPECT_EQ((*uplinks)[1].DefaultIP, "");
  EXPECT_TRUE((*uplinks)[0].HasIP("3.3.3.5"));
  EXPECT_FALSE((*uplinks)[0].HasIP("3.3.3.6")) << "the ranges stay empty";
  EXPECT_EQ(json::Write(ToValue((*uplinks)[0])).value(),
            R"({"defaultIp":"3.3.3.5","name":"ext1","netmask":"","useAsDefault":true})");
  // A gateway without interfaces and a gateway that does not exist look the same to the caller:
  // success with an empty list.
  for (const char* name : {"gw2", "gw3", "unknown"}) {
    auto none = vdc->GetEdgeGatewayUplinkNetworks(name);
    ASSERT_TRUE(none) << name;
    EXPECT_TRUE(none->empty()) << name;
  }
}

TEST(HasIP, DefaultAddressOrRanges) {
  const EdgeGatewayNetwork n{
      "ext", "", true, "10.0.0.1", {{"10.0.1.10", "10.0.1.20"}, {"10.0.2.0", "bad"}}};
  const EdgeGatewayNetwork noDefault{"ext", "", false, "", {}};
  const std::vector<std::pair<std::string, bool>> cases = {
      {"10.0.0.1", true},  {"10.0.1.10", true}, {"10.0.1.20", true},  {"10.0.1.21", false},
      {"10.0.2.5", false}, {"", false},         {"not an ip", false},
  };
  for (const auto& [ip, want] : cases) EXPECT_EQ(n.HasIP(ip), want) << ip;
  // An empty text equals the empty default address, so it counts as a match here, though not for n
  // above.
  EXPECT_TRUE(noDefault.HasIP(""));
  EXPECT_FALSE(noDefault.HasIP("10.0.0.1"));
}

// Sizes double from 1024 while below the largest limit, which closes the list: 10000 gives 1024,
// 2048, 4096, 8192, 10000. A limit under 1024 stands alone, and without any limit the answer is a
// single 0.
TEST_F(Inventory, RAMSizesUpToTheLargestMemoryLimit) {
  const std::vector<std::pair<std::vector<std::optional<int64_t>>, std::vector<std::string>>>
      cases = {
          {{std::nullopt, 10000}, {"1024", "2048", "4096", "8192", "10000"}},
          {{4096, 2048}, {"1024", "2048", "4096"}},
          {{1024}, {"1024"}},
          {{512}, {"512"}},
          {{}, {"0"}},
          {{std::nullopt}, {"0"}},
      };
  for (const auto& [limits, want] : cases) {
    // The fake is changed before Vdc() logs in, so each round starts from a VDC read with its own
    // limits.
    fake_.Update([&](std::vector<fake_vcd::Org>& orgs) { orgs[0].Vdcs[0].MemoryLimits = limits; });
    auto vdc = Vdc();
    ASSERT_TRUE(vdc);
    EXPECT_EQ(vdc->GetVdcRAMSizes(), want);
  }
}

TEST_F(Inventory, VirtualMachineByVAppAndName) {
  auto vdc = Vdc();
  ASSERT_TRUE(vdc);
  auto vm = vdc->GetVirtualMachine("k8s", "m2");
  ASSERT_TRUE(vm) << vm.error().text();
  EXPECT_EQ(vm->ID, std::string("urn:vcloud:vm:") + fake_vcd::kM2);
  // The two error texts tell which step failed: a missing VM inside a known vApp, or the vApp
  // itself.
  EXPECT_EQ(vdc->GetVirtualMachine("k8s", "x1").error().text(),
            "cannot find VM: vAppName=k8s, vmName=x1: [ENF] entity not found");
  EXPECT_EQ(vdc->GetVirtualMachine("nope", "m1").error().text(),
            "cannot find vApp: vAppName=nope: [ENF] entity not found");
}

TEST_F(Inventory, AnExpiredSessionIsRenewedOnlyWhereTheOperationChecksIt) {
  auto vdc = Vdc();
  ASSERT_TRUE(vdc);
  fake_.ExpireSessions();
  auto gateways = vdc->GetEdgeGateways();
  ASSERT_FALSE(gateways);
  EXPECT_EQ(gateways.error().text(), "API Error: 401: This operation is denied.");
  // GetVdcs renews the session where GetEdgeGateways has just returned the 401. Both use the same
  // Client, so the gateways can be read again afterwards.
  EXPECT_EQ(vdc->client->GetVdcs(), (std::vector<std::string>{"vdc1", "vdc2"}));
  // One login from Vdc() and one from the renewal.
  EXPECT_EQ(fake_.Logins(), 2);
  EXPECT_TRUE(vdc->GetEdgeGateways());
}

// With the urn prefix the fourth part is taken as it stands, even "anything"; with another prefix
// it must be a lower-case UUID. Three or five parts give an empty result.
TEST(GetUUIDFromURN, Forms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"urn:vcloud:network:3c4e5d6f-1a2b-4c3d-8e9f-0a1b2c3d4e5f",
       "3c4e5d6f-1a2b-4c3d-8e9f-0a1b2c3d4e5f"},
      {"urn:vcloud:network:anything", "anything"},
      {"urn:vcloud:network:", ""},
      {"x:vcloud:network:3c4e5d6f-1a2b-4c3d-8e9f-0a1b2c3d4e5f",
       "3c4e5d6f-1a2b-4c3d-8e9f-0a1b2c3d4e5f"},
      {"x:vcloud:network:3C4E5D6F-1A2B-4C3D-8E9F-0A1B2C3D4E5F", ""},
      {"x:vcloud:network:not-a-uuid", ""},
      {"urn:vcloud:3c4e5d6f-1a2b-4c3d-8e9f-0a1b2c3d4e5f", ""},
      {"urn:vcloud:network:3c4e5d6f-1a2b-4c3d-8e9f-0a1b2c3d4e5f:x", ""},
      {"", ""},
  };
  for (const auto& [urn, want] : cases) EXPECT_EQ(GetUUIDFromURN(urn), want) << urn;
}

}  // namespace
}  // namespace nuvra::vcd
