/*
 * Tests the UUID and OVF readers against a serial file in a temporary directory and a fake
 * hypervisor, so no VMware machine is needed. The two parsers are tested directly with tables of
 * inputs, and the functions that read the machine run in the Guest fixture, which redirects the
 * process-wide source before each test and restores it afterwards. The expected error texts are
 * compared in full, so rewording a message in the code means changing it here too.
 */
#include "common/pkg/cloud-client/vmware/guest_identity.h"

#include <gtest/gtest.h>

#include <memory>

#include "testing/fake-vmware/fake_guest.h"
#include "testing/log-capture/log_capture.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::vmware {
namespace {

// Covers the prefix check, the length check and the regrouping. Error texts quote the serial as it
// was read, untrimmed, which is why several expected messages end in a newline.
TEST(ExtractVMUUID, Serials) {
  struct Case {
    const char* name;
    std::string serial;
    std::string want;  // the UUID or the error
  };
  // Sixteen pairs give exactly 32 characters once the prefix, spaces, dash and newline are gone.
  const std::string lower = "VMware-56 4d 0a 7b c2 1e 9f 3a-b1 c2 d3 e4 f5 a6 b7 c8\n";
  // The cases on either side of 32 characters fix the length check, and the "z" case records that
  // the characters themselves are not checked. The colon case has the right digits but fails on
  // length, because colons are not removed.
  const std::vector<Case> cases = {
      {"lower case", lower, "564d0a7b-c21e-9f3a-b1c2-d3e4f5a6b7c8"},
      {"upper case stays", "VMware-56 4D 0A 7B C2 1E 9F 3A-B1 C2 D3 E4 F5 A6 B7 C8\n",
       "564D0A7B-C21E-9F3A-B1C2-D3E4F5A6B7C8"},
      {"not hexadecimal passes", "VMware-zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz",
       "zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz"},
      {"prefix letter case", "vmware-56 4d 0a 7b c2 1e 9f 3a-b1 c2 d3 e4 f5 a6 b7 c8\n",
       "prefix does not match expected, UUID is vmware-56 4d 0a 7b c2 1e 9f 3a-b1 c2 d3 e4 f5 "
       "a6 b7 c8\n"},
      {"another hypervisor", "ec2a1b2c-0000-0000-0000-000000000000\n",
       "prefix does not match expected, UUID is ec2a1b2c-0000-0000-0000-000000000000\n"},
      {"31 characters", "VMware-56 4d 0a 7b c2 1e 9f 3a-b1 c2 d3 e4 f5 a6 b7 c\n",
       "length check failed, UUID is VMware-56 4d 0a 7b c2 1e 9f 3a-b1 c2 d3 e4 f5 a6 b7 c\n"},
      {"33 characters", "VMware-56 4d 0a 7b c2 1e 9f 3a-b1 c2 d3 e4 f5 a6 b7 c8 9",
       "length check failed, UUID is VMware-56 4d 0a 7b c2 1e 9f 3a-b1 c2 d3 e4 f5 a6 b7 c8 9"},
      {"other separator", "VMware-56:4d:0a:7b:c2:1e:9f:3a:b1:c2:d3:e4:f5:a6:b7:c8",
       "length check failed, UUID is VMware-56:4d:0a:7b:c2:1e:9f:3a:b1:c2:d3:e4:f5:a6:b7:c8"},
  };
  for (const Case& c : cases) {
    auto got = extractVMUUID(c.serial);
    // One column serves both outcomes: the UUID on success, the error text otherwise.
    EXPECT_EQ(got ? *got : got.error().text(), c.want) << c.name;
  }
}

// Points the readers at serial_ and guest_ for the length of one test. The serial file is not
// created here, so a test that needs it has to write it first.
class Guest : public ::testing::Test {
 protected:
  void SetUp() override {
    serial_ = tmp_.path() + "/product_serial";
    SetGuestSource({serial_, guest_});
  }
  // The source outlives the test, so without this reset later tests would keep using this fake
  // guest and a path in this test's temporary directory.
  void TearDown() override { SetGuestSource({}); }

  testutil::TempDir tmp_{"nuvra-vmware"};
  std::string serial_;
  std::shared_ptr<fake_vmware::FakeGuest> guest_ = std::make_shared<fake_vmware::FakeGuest>();
};

TEST_F(Guest, VMUUIDFromTheSerialFileReadEveryTime) {
  // Nothing has written the file yet. The path appears twice in the message: once from GetVMUUID's
  // own text and once from the failed open that it wraps.
  auto missing = GetVMUUID();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "unable to read vm uuid path: " + serial_ + ": open " +
                                        serial_ + ": no such file or directory");
  testutil::WriteFile(serial_, "VMware-56 4d 0a 7b c2 1e 9f 3a-b1 c2 d3 e4 f5 a6 b7 c8\n");
  EXPECT_EQ(GetVMUUID(), "564d0a7b-c21e-9f3a-b1c2-d3e4f5a6b7c8");
  // A second serial at the same path must give a second UUID; a reader that kept its first result
  // would fail here.
  testutil::WriteFile(serial_, "VMware-42 00 00 00 00 00 00 00-00 00 00 00 00 00 00 01\n");
  EXPECT_EQ(GetVMUUID(), "42000000-0000-0000-0000-000000000001");
}

TEST(ParseOvfEnv, Documents) {
  // An empty error means that the document must parse and give exactly the properties in want;
  // otherwise want is not looked at.
  struct Case {
    const char* name;
    std::string doc;
    std::map<std::string, std::string> want;
    std::string error;
  };
  // The documents vary the prefixes and the root's name, which must make no difference. In the
  // duplicate case "k" ends up as "2", a missing value reads as "", a missing key is stored under
  // "", and the Property inside Other is not collected. The "&" in the password has to come back
  // unchanged. Both entity cases expect the same message, since the document type declaration
  // itself is refused, whatever it declares.
  const std::vector<Case> cases = {
      {"prefixed, as written by vCloud Director",
       fake_vmware::OvfEnvironmentDocument(
           {{"vCloud_computerName", "m1"}, {"vCloud_ip_0", "10.0.0.5"}, {"password", "s3cr&t"}}),
       {{"vCloud_computerName", "m1"}, {"vCloud_ip_0", "10.0.0.5"}, {"password", "s3cr&t"}},
       ""},
      {"no prefixes, any root",
       R"(<Env><PropertySection><Property key="vCloud_ip_0" value="10.0.0.5"/>
          <Property key="vCloud_computerName" value="m1"/></PropertySection></Env>)",
       {{"vCloud_computerName", "m1"}, {"vCloud_ip_0", "10.0.0.5"}},
       ""},
      {"other prefixes, later duplicate wins, missing attributes empty",
       R"(<x:Environment xmlns:x="urn:a" xmlns:y="urn:b"><x:PropertySection>
          <x:Property y:key="k" y:value="1"/><x:Property y:key="k" y:value="2"/>
          <x:Property y:key="novalue"/><x:Property y:value="nokey"/>
          <x:Other><x:Property y:key="nested" y:value="ignored"/></x:Other>
          </x:PropertySection></x:Environment>)",
       {{"k", "2"}, {"novalue", ""}, {"", "nokey"}},
       ""},
      {"no properties", "<Environment><PlatformSection/></Environment>", {}, ""},
      {"empty document",
       "",
       {},
       "cannot unmarshal ovfEnv data: XML syntax error at offset 0: No document element found"},
      {"entity expansion refused",
       R"(<!DOCTYPE Environment [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;">]>
          <Environment><PropertySection><Property key="k" value="&b;"/></PropertySection></Environment>)",
       {},
       "cannot unmarshal ovfEnv data: XML document type declarations are not accepted"},
      {"external entity refused",
       R"(<!DOCTYPE Environment [<!ENTITY x SYSTEM "file:///etc/shadow">]>
          <Environment><PropertySection><Property key="k" value="&x;"/></PropertySection></Environment>)",
       {},
       "cannot unmarshal ovfEnv data: XML document type declarations are not accepted"},
  };
  for (const Case& c : cases) {
    auto env = parseOvfEnv(c.doc);
    if (!c.error.empty()) {
      ASSERT_FALSE(env) << c.name;
      EXPECT_EQ(env.error().text(), c.error) << c.name;
      // A failed parse has no properties to compare, so the checks below are skipped.
      continue;
    }
    ASSERT_TRUE(env) << c.name << ": " << env.error().text();
    EXPECT_EQ(env->Properties, c.want) << c.name;
  }
  // With no properties given, the fake document still has to yield its platform section, which the
  // table above does not check.
  auto env = parseOvfEnv(fake_vmware::OvfEnvironmentDocument({}));
  ASSERT_TRUE(env);
  EXPECT_EQ(env->PlatformInfo.Kind, "VMware ESXi");
  EXPECT_EQ(env->PlatformInfo.Version, "7.0.3");
  EXPECT_EQ(env->PlatformInfo.Vendor, "VMware, Inc.");
  EXPECT_EQ(env->PlatformInfo.Locale, "en_US");
}

// Runs the whole path from the guest variable to the parsed properties, and checks that values
// reach the caller but not the log.
TEST_F(Guest, OvfEnvironmentLogsOnlyItsKeys) {
  guest_->SetVar("ovfEnv",
                 fake_vmware::OvfEnvironmentDocument(
                     {{"vCloud_ip_0", "10.0.0.5"}, {"admin_password", "hunter2-secret"}}));
  // Created before the call, so that the lines logged by GetOvfEnv and get are both captured.
  testutil::LogCapture logs;
  auto env = GetOvfEnv();
  ASSERT_TRUE(env) << env.error().text();
  EXPECT_EQ(env->Properties.at("admin_password"), "hunter2-secret");
  // Exactly one request is expected, with the "guestinfo." prefix that get adds to the key.
  EXPECT_EQ(guest_->Requests(), std::vector<std::string>{"info-get guestinfo.ovfEnv"});
  const std::string text = logs.Text();
  EXPECT_NE(text.find("vmwareutil "), std::string::npos);
  EXPECT_NE(text.find("GetOvfEnv\n"), std::string::npos);
  EXPECT_NE(text.find("readConfig: key=ovfEnv\n"), std::string::npos);
  // The keys are listed in sorted order because they come from a map, although vCloud_ip_0 was
  // given first.
  EXPECT_NE(text.find("OvfEnv Data: property keys [admin_password vCloud_ip_0]\n"),
            std::string::npos)
      << text;
  // Searches the whole captured text, so a value leaking through another log line would fail too.
  // The address is checked as well, since the rule covers every value and not just passwords.
  EXPECT_EQ(text.find("hunter2-secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("10.0.0.5"), std::string::npos) << text;
}

// Each row breaks a different step: detection, the guest call, or parsing. An unset variable
// passes through get as an empty text, so its failure carries the XML parser's message and not a
// guest error.
TEST_F(Guest, OvfEnvironmentFailures) {
  const std::string notVMware =
      "cannot connect to hypervisor... are you running on virtualized hardware?";
  struct Case {
    const char* name;
    std::function<void(fake_vmware::FakeGuest&)> setup;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"not VMware", [](auto& g) { g.SetVMware(false); }, notVMware},
      {"detection failed",
       [](auto& g) { g.SetDetectionError(Error("cannot use the hypervisor port: EPERM")); },
       notVMware + ": cannot use the hypervisor port: EPERM"},
      {"variable not set", [](auto&) {},
       "cannot unmarshal ovfEnv data: XML syntax error at offset 0: No document element found"},
      {"RPC failed", [](auto& g) { g.SetRpcError(Error("guest RPC: open channel failed")); },
       "cannot get guestInfo.ovfEnv: guest RPC: open channel failed"},
  };
  for (const Case& c : cases) {
    // A new guest for each row keeps one row's setup out of the next and starts with no recorded
    // requests. It replaces the fixture's guest_ until TearDown.
    auto guest = std::make_shared<fake_vmware::FakeGuest>();
    c.setup(*guest);
    SetGuestSource({serial_, guest});
    auto env = GetOvfEnv();
    ASSERT_FALSE(env) << c.name;
    EXPECT_EQ(env.error().text(), c.want) << c.name;
    // Off VMware the call must end at detection, before a request is sent.
    if (std::string(c.name) == "not VMware") {
      EXPECT_TRUE(guest->Requests().empty());
    }
  }
}

// A variable set to "" and one that was never set read the same, so callers cannot tell them
// apart. The spaces in "value with spaces" must survive the removal of the reply's status prefix.
TEST_F(Guest, GuestInfoVariables) {
  guest_->SetVar("k", "value with spaces");
  guest_->SetVar("empty", "");
  EXPECT_EQ(get("k"), "value with spaces");
  EXPECT_EQ(get("empty"), "");
  EXPECT_EQ(get("unset"), "");
}

}  // namespace
}  // namespace nuvra::vmware
