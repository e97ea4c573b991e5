#pragma once

// The vSphere client against the loopback fake: the shared inventory, task
// waits that do not sleep, and the guest's DMI serial naming node-1.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/pkg/cloud-client/vmware/guest_identity.h"
#include "common/pkg/cloud-client/vmware/vsphere/client.h"
#include "testing/fake-vsphere/inventory.h"
#include "testing/testutil/fake_clock.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::vsphere::testing {

inline constexpr const char* kUser = "administrator@vsphere.local";
inline constexpr const char* kPassword = "s3cret&<pass>";
// node-1's BIOS UUID as the guest's firmware writes it.
inline constexpr const char* kNode1Serial =
    "VMware-42 3f 5a 6b 1c 2d 3e 4f-5a 6b 7c 8d 9e 0f 1a 2b\n";

// The fake with its inventory, the package's settings pointing task waits
// at a clock of the test's own, and the guest's serial file; the settings
// are restored when it goes.
class FakeEnvironment {
 public:
  FakeEnvironment() : inv(fake_vsphere::BuildInventory(fake)) {
    Options o;
    o.TaskWait.Time.Source = &clock;
    o.TaskWait.Time.Sleep = [this](Duration d) { clock.Advance(d.chrono()); };
    SetOptions(o);
    vmware::GuestSource source;
    source.ProductSerialPath = serial.Write("product_serial", kNode1Serial);
    vmware::SetGuestSource(source);
  }
  ~FakeEnvironment() {
    SetOptions({});
    vmware::SetGuestSource({});
  }
  FakeEnvironment(const FakeEnvironment&) = delete;
  FakeEnvironment& operator=(const FakeEnvironment&) = delete;

  fake_vsphere::FakeVSphere fake;
  fake_vsphere::Inventory inv;
  testutil::FakeClock clock;
  testutil::TempDir serial{"nuvra-dmi"};
};

class VsphereTest : public ::testing::Test {
 protected:
  std::unique_ptr<Client> Connect() {
    auto c = Client::NewClient(fake_.URL(), "DC1", kUser, kPassword, false);
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }

  FakeEnvironment env_;
  fake_vsphere::FakeVSphere& fake_ = env_.fake;
  fake_vsphere::Inventory& inv_ = env_.inv;
};

}  // namespace nuvra::vsphere::testing
