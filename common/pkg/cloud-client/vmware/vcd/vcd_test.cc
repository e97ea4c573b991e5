/*
 * Drives the vCD client against a fake server and a simulated guest, and compares returned values,
 * full error texts and captured log lines. The session tests count logins and logouts on the
 * server to show who opens a session, who keeps it alive and who closes it. The current-machine
 * tests rewrite the serial file and the OVF environment between calls and watch which machine is
 * chosen. State set on the fake server or the guest stays in force for the rest of a test, so the
 * order of steps inside each test matters.
 */
#include "common/pkg/cloud-client/vmware/vcd/vcd.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include "common/pkg/cloud-client/vmware/vcd/test_util.h"
#include "testing/log-capture/log_capture.h"
#include "testing/testutil/test_pki.h"

namespace nuvra::vcd {
namespace {

using testing::VcdTest;

class Session : public VcdTest {};

// The cases fail at successive stages: parsing the URL, authenticating, then finding the VDC. Each
// expected text begins with the words of its stage, so a failure reported from the wrong stage
// shows up as a mismatch.
TEST_F(Session, LoginFailures) {
  struct Case {
    const char* name;
    std::string url;
    std::string password;
    std::string org;
    std::string vdc;
    std::string want;
  };
  const std::string u = fake_.URL();
  const std::vector<Case> cases = {
      {"URL that does not parse", "vcd.example.com/api", fake_vcd::kPassword, "acme", "vdc1",
       "cannot parse URL: vcd.example.com/api: parse \"vcd.example.com/api\": invalid URI for "
       "request"},
      {"empty URL", "", fake_vcd::kPassword, "acme", "vdc1",
       "cannot parse URL: : parse \"\": empty url"},
      {"wrong password", u, "guess", "acme", "vdc1",
       "cannot authenticate vCD client: org=acme, username=admin, password=*****: API Error: "
       "401: Invalid credentials"},
      {"unknown VDC", u, fake_vcd::kPassword, "acme", "VDC1",
       "cannot get VDC: vdcName=VDC1: [ENF] entity not found"},
  };
  for (const Case& c : cases) {
    // A new capture for each case keeps one case's log lines from satisfying the checks of the
    // next.
    testutil::LogCapture logs;
    auto vdc = NewVdcClient(c.url, false, fake_vcd::kUser, c.password, c.org, c.vdc);
    ASSERT_FALSE(vdc) << c.name;
    EXPECT_EQ(vdc.error().text(), c.want) << c.name;
    EXPECT_EQ(logs.Text().find(fake_vcd::kPassword), std::string::npos) << c.name;
    // This line is expected even for the URLs that cannot be parsed, so the client has to log its
    // arguments before it looks at the URL.
    EXPECT_NE(logs.Text().find("NewClient: apiEndpoint=" + c.url +
                               ", insecure=false, "
                               "username=admin, password=*****, orgName=acme\n"),
              std::string::npos)
        << logs.Text();
  }
  // Every session that was opened has been closed again.
  EXPECT_EQ(fake_.LiveSessions(), 0);
  // Only the unknown VDC case gets past authentication: two cases stop at the URL and the wrong
  // password is refused with 401. "VDC1" fails although "vdc1" exists, because names are compared
  // with their case.
  EXPECT_EQ(fake_.Logins(), 1);
}

TEST_F(Session, AnOrganisationThatCannotBeFoundEndsTheSessionAtOnce) {
  // Only the organisation's listed name changes. The login for "acme" still succeeds and the
  // lookup after it fails, which leaves an open session to clean up.
  fake_.Update([](std::vector<fake_vcd::Org>& orgs) { orgs[0].Name = "renamed"; });
  testutil::LogCapture logs;
  auto c = NewClient(fake_.URL(), false, fake_vcd::kUser, fake_vcd::kPassword, fake_vcd::kOrg);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "cannot get Org: orgName=acme: [ENF] entity not found");
  // The caller receives an error and no client, so nobody but NewClient could have sent this
  // logout.
  EXPECT_EQ(fake_.Logouts(), 1);
  EXPECT_NE(logs.Text().find("Disconnect\n"), std::string::npos);
}

TEST_F(Session, TheLastHolderEndsTheSession) {
  auto c = NewClient(fake_.URL(), false, fake_vcd::kUser, fake_vcd::kPassword, fake_vcd::kOrg);
  ASSERT_TRUE(c) << c.error().text();
  auto vdc = (*c)->GetVdcClient(fake_vcd::kVdc);
  ASSERT_TRUE(vdc) << vdc.error().text();
  // The VDC client shares the session. Dropping the first handle must not log out, and the GetDisk
  // call below shows that the session still works.
  c->reset();
  EXPECT_EQ(fake_.Logouts(), 0);
  ASSERT_TRUE((*vdc)->GetDisk("m1-data-disk"));
  // Started only now, so the captured text covers the logout of the last holder and nothing
  // earlier.
  testutil::LogCapture logs;
  vdc->reset();
  EXPECT_EQ(fake_.Logouts(), 1);
  EXPECT_EQ(fake_.LiveSessions(), 0);
  EXPECT_NE(logs.Text().find("Disconnect\n"), std::string::npos);
  EXPECT_EQ(logs.Text().find("cannot disconnect"), std::string::npos);

  // A logout the server refuses is logged and ignored.
  auto again = NewClient(fake_.URL(), false, fake_vcd::kUser, fake_vcd::kPassword, fake_vcd::kOrg);
  ASSERT_TRUE(again);
  // The server no longer knows the session, so the logout sent by the reset below is refused. A
  // reset cannot return an error, which leaves the log as the one place to see it.
  fake_.ExpireSessions();
  again->reset();
  EXPECT_NE(logs.Text().find("cannot disconnect vCD client: "), std::string::npos);
}

TEST_F(Session, AnExpiredSessionIsRenewedOnceAndAChangedPasswordReported) {
  auto vdc = Vdc();
  ASSERT_TRUE(vdc);
  // The next request meets a dead session. The client has to log in again and repeat the request
  // unseen by the caller, which takes the login count from 1 to 2.
  fake_.ExpireSessions();
  testutil::LogCapture logs;
  auto disk = vdc->GetDisk("m1-data-disk");
  ASSERT_TRUE(disk) << disk.error().text();
  EXPECT_EQ(fake_.Logins(), 2);
  EXPECT_NE(logs.Text().find("Session has expired. Reconnecting\n"), std::string::npos);

  // The client still holds the old password, so its new login is refused. The caller must get that
  // authentication error from IsDiskAttached, not the expiry that led to it.
  fake_.SetPassword("rotated");
  fake_.ExpireSessions();
  auto failed = vdc->IsDiskAttached(M1(), *disk);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "cannot authenticate vCD client: org=acme, username=admin, password=*****: API "
            "Error: 401: Invalid credentials");
  EXPECT_EQ(logs.Text().find(fake_vcd::kPassword), std::string::npos);
}

TEST_F(Session, InsecureTurnsOffTheServersCertificateCheck) {
  testutil::TestPki pki;
  ASSERT_TRUE(pki.ok());
  // A second server with its own certificate, apart from the fixture's; it starts without this
  // test's organisations, so they are set below.
  fake_vcd::FakeVCD tls(fake_vcd::TheCredentials(), pki.Path("ip.pem"), pki.Path("ip.key"));
  tls.SetOrgs({fake_vcd::Installation()});
  auto refused = NewVdcClient(tls.URL(), false, fake_vcd::kUser, fake_vcd::kPassword,
                              fake_vcd::kOrg, fake_vcd::kVdc);
  ASSERT_FALSE(refused);
  // Only the start is compared, because the rest is the TLS layer's own wording.
  EXPECT_TRUE(refused.error().text().starts_with(
      "cannot authenticate vCD client: org=acme, username=admin, password=*****: "))
      << refused.error().text();
  EXPECT_EQ(tls.Logins(), 0);
  auto accepted = NewVdcClient(tls.URL(), true, fake_vcd::kUser, fake_vcd::kPassword,
                               fake_vcd::kOrg, fake_vcd::kVdc);
  ASSERT_TRUE(accepted) << accepted.error().text();
  EXPECT_EQ((*accepted)->vdc.Name, "vdc1");
}

class CurrentVM : public VcdTest {};

TEST_F(CurrentVM, ByUUIDThenComputerNameThenHostName) {
  // One byte more than the longest name, zeroed, and gethostname is told of one byte less than the
  // array, so the text is terminated even if it was cut.
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  fake_.Update([&](std::vector<fake_vcd::Org>& orgs) {
    // Gives the last fallback a machine to find: one named after the host running the test.
    orgs[0].Vdcs[0].VApps[0].Vms.push_back({"4206dddd-0000-4000-8000-00000000d00d", host});
  });
  auto vdc = Vdc();
  ASSERT_TRUE(vdc);
  struct Case {
    const char* name;
    std::string serial;
    std::vector<std::pair<std::string, std::string>> ovf;
    std::string want;  // the VM's name or the error
  };
  // The first case sets computer name m2 yet expects m1, which proves that the UUID wins. The
  // all-zero serials match no machine and force the step to the names. A missing serial is an
  // error at once, with no fallback to a name.
  const std::vector<Case> cases = {
      {"by the DMI UUID", fake_vcd::kM1Serial, {{"vCloud_computerName", "m2"}}, "m1"},
      {"UUID of no VM: the OVF computer name",
       "VMware-42 06 00 00 00 00 00 00-00 00 00 00 00 00 00 00\n",
       {{"vCloud_computerName", "m2"}},
       "m2"},
      {"upper-case UUID never matches",
       "VMware-42 06 A8 B1 5F 0E 4A 3C-9D 2E 01 23 45 67 89 AB\n",
       {{"vCloud_computerName", "m2"}},
       "m2"},
      {"no computer name: the host name",
       "VMware-42 06 00 00 00 00 00 00-00 00 00 00 00 00 00 00\n",
       {{"vCloud_ip_0", "10.1.2.3"}},
       host},
      {"a name of no VM",
       "VMware-42 06 00 00 00 00 00 00-00 00 00 00 00 00 00 00\n",
       {{"vCloud_computerName", "ghost"}},
       "unable to find VM: vAppName=k8s, vmName=ghost: [ENF] entity not found"},
      {"no serial",
       "",
       {},
       "unable to get VM uuid: vAppName=k8s: prefix does not match expected, UUID is "},
  };
  for (const Case& c : cases) {
    testutil::WriteFile(root_ + "/product_serial", c.serial);
    SetOvf(c.ovf);
    // The same VDC client serves every case, so the serial and the OVF data must be read anew on
    // each call.
    auto vm = vdc->GetCurrentVirtualMachine(fake_vcd::kVApp);
    EXPECT_EQ(vm ? vm->Name : vm.error().text(), c.want) << c.name;
  }
  // The serial written next matches no machine, which forces the lookup on to the guest metadata,
  // and that now fails for want of a hypervisor.
  guest_->SetVMware(false);
  testutil::WriteFile(root_ + "/product_serial",
                      "VMware-42 06 00 00 00 00 00 00-00 00 00 00 00 00 00 00\n");
  auto outside = vdc->GetCurrentVirtualMachine(fake_vcd::kVApp);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().text(),
            "cannot get VM metadata: cannot connect to hypervisor... are you running on "
            "virtualized hardware?");
  // The guest is still without a hypervisor, yet the error is about the vApp: the vApp is looked
  // up before the guest is asked.
  auto noVApp = vdc->GetCurrentVirtualMachine("K8S");
  ASSERT_FALSE(noVApp);
  EXPECT_EQ(noVApp.error().text(), "cannot find vApp: vAppName=K8S: [ENF] entity not found");
}

TEST_F(CurrentVM, NameAndPrimaryAddressFromTheOvfEnvironment) {
  auto vdc = Vdc();
  ASSERT_TRUE(vdc);
  EXPECT_EQ(vdc->GetVirtualMachineName(), "m1");
  EXPECT_EQ(vdc->GetVirtualMachinePrimaryIP(), "10.1.2.3");
  // An environment without properties gives empty strings and no error, while a missing ovfEnv
  // variable, tested below, is an error.
  SetOvf({});
  EXPECT_EQ(vdc->GetVirtualMachineName(), "");
  EXPECT_EQ(vdc->GetVirtualMachinePrimaryIP(), "");
  guest_->SetVar("ovfEnv", std::nullopt);
  auto none = vdc->GetVirtualMachinePrimaryIP();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "cannot get VM metadata: cannot unmarshal ovfEnv data: XML syntax error at offset 0: "
            "No document element found");
}

// The result is what follows the last colon: the whole text when there is no colon, and an empty
// string when the colon comes last.
TEST(ExtractID, LastPart) {
  EXPECT_EQ(ExtractID("urn:vcloud:disk:b5f3c8d2-1e4a-4f6b-8c9d-0a1b2c3d4e5f"),
            "b5f3c8d2-1e4a-4f6b-8c9d-0a1b2c3d4e5f");
  EXPECT_EQ(ExtractID("plain"), "plain");
  EXPECT_EQ(ExtractID("a:"), "");
}

}  // namespace
}  // namespace nuvra::vcd
