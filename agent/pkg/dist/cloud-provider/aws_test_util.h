#pragma once

// The AWS provider against the loopback fake of the metadata service, EC2
// and ECR: the process-wide AWS clients point at the fake, waits advance a
// clock of the test's own instead of sleeping.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/pkg/dist/cloud-provider/aws.h"
#include "agent/pkg/dist/cloud-provider/test_util.h"
#include "agent/pkg/utils/aws/aws.h"
#include "testing/fake-aws/fake_aws.h"
#include "testing/testutil/fake_clock.h"

namespace nuvra::cloud_provider::testing {

inline const fake_aws::Keys kRoleKeys{"ASIAROLEKEYEXAMPLE", "role-secret-key-example"};
inline constexpr const char* kRoleSessionToken = "role-session-token-example";

class AwsHost : public HostRoot {
 protected:
  void SetUp() override {
    HostRoot::SetUp();
    fake_.SetRole("nuvra-node", kRoleKeys, kRoleSessionToken, "2099-01-01T00:00:00Z");
    aws::Options o;
    o.MetadataURL = fake_.MetadataURL();
    o.EC2URL = fake_.EC2URL();
    o.ECRURL = fake_.ECRURL();
    o.Time.Sleep = [](Duration) {};
    // The role's keys, whatever this process's environment holds.
    o.Getenv = [](const char*) -> const char* { return nullptr; };
    aws::SetOptions(o);
    cfg_->SetMerge("nuvra_cloud_provider^type", Value("aws"));
    cfg_->SetMerge("node_ordinal", Value(int64_t{-1}));  // the built-in default
  }
  void TearDown() override {
    aws::SetOptions({});
    HostRoot::TearDown();
  }

  std::unique_ptr<AwsNuvraCloudProvider> Provider() {
    auto p = std::make_unique<AwsNuvraCloudProvider>(runner_.Context(), *cfg_);
    p->waits.Sleep = [this](Duration d) {
      sleeps_.push_back(d);
      clock_.Advance(d.chrono());
    };
    p->waits.clock = &clock_;
    return p;
  }

  fake_aws::FakeAWS fake_;
  RecordingRunner runner_;
  std::vector<Duration> sleeps_;
  testutil::FakeClock clock_;
};

}  // namespace nuvra::cloud_provider::testing
