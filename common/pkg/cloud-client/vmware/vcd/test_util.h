#pragma once

// The vCD client against the loopback fake: a guest identity of m1, device
// links, udev rules and sysfs below a temporary root, kernel events sent by
// the test, and task waits on a clock of the test's own.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/pkg/utils/udev/udev.h"
#include "common/pkg/cloud-client/vmware/guest_identity.h"
#include "common/pkg/cloud-client/vmware/vcd/vcd.h"
#include "testing/fake-udev/fake_udev.h"
#include "testing/fake-vcd/installation.h"
#include "testing/fake-vmware/fake_guest.h"
#include "testing/testutil/fake_clock.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::vcd::testing {

class VcdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.SetOrgs({fake_vcd::Installation()});
    testutil::WriteFile(root_ + "/product_serial", fake_vcd::kM1Serial);
    SetOvf({{"vCloud_computerName", "m1"}, {"vCloud_ip_0", "10.1.2.3"}});
    vmware::SetGuestSource({root_ + "/product_serial", guest_});
    std::filesystem::create_directories(root_ + "/dev/disk/by-id");
  }
  void TearDown() override { vmware::SetGuestSource({}); }

  void SetOvf(const std::vector<std::pair<std::string, std::string>>& properties) {
    guest_->SetVar("ovfEnv", fake_vmware::OvfEnvironmentDocument(properties));
  }

  Options TestOptions() {
    Options o;
    o.DevDir = root_ + "/dev";
    o.UdevRulesDir = root_ + "/etc/udev/rules.d";
    o.SysDir = root_ + "/sys";
    o.NewMonitor = [this]() -> Result<std::unique_ptr<udev::Monitor>> {
      auto source = std::make_unique<fake_udev::PairSource>();
      events_ = source->writer();
      return udev::NewMonitorWithSource(std::move(source));
    };
    o.DeviceWait = Duration{2 * Duration::kSecond};
    o.clock = &clock_;
    o.Sleep = [this](Duration d) {
      ++sleeps_;
      clock_.Advance(d.chrono());
    };
    return o;
  }

  std::unique_ptr<VdcClient> Vdc() {
    auto c = NewVdcClient(fake_.URL(), false, fake_vcd::kUser, fake_vcd::kPassword, fake_vcd::kOrg,
                          fake_vcd::kVdc);
    if (!c) {
      ADD_FAILURE() << c.error().text();
      return nullptr;
    }
    (*c)->client->options = TestOptions();
    return std::move(*c);
  }

  // A block device of the kernel's device tree in the test's sysfs.
  void AddSysDevice(const std::string& devpath, int64_t bytes) {
    testutil::WriteFile(root_ + "/sys" + devpath + "/size", std::to_string(bytes / 512) + "\n");
  }

  // When the fake finishes an attach task, these kernel messages arrive.
  void OnAttachSend(std::vector<std::string> messages) {
    fake_.OnTaskDone(
        [this, messages](const std::string& action, const fake_vcd::Disk&, const fake_vcd::Vm&) {
          if (action != "attach") return;
          for (const std::string& m : messages) fake_udev::Sender{events_.load()}.Send(m);
        });
  }

  vcdapi::Vm M1() const {
    return {fake_.URL() + "/vApp/vm-" + fake_vcd::kM1,
            std::string("urn:vcloud:vm:") + fake_vcd::kM1, "m1", vcdapi::kMimeVm};
  }

  fake_vcd::FakeVCD fake_{fake_vcd::TheCredentials()};
  std::shared_ptr<fake_vmware::FakeGuest> guest_ = std::make_shared<fake_vmware::FakeGuest>();
  testutil::TempDir tmp_{"nuvra-vcd"};
  std::string root_ = tmp_.path();
  testutil::FakeClock clock_;
  int sleeps_ = 0;
  std::atomic<int> events_{-1};
};

}  // namespace nuvra::vcd::testing
