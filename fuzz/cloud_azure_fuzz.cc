// Azure answers (JSON): Resource Manager's resources and long-running
// operations, the instance metadata service, and the token endpoint: any
// answer gives a result or an error.
#include "fuzz/fuzz_http.h"
#include "platform/azureapi/compute.h"
#include "platform/azureapi/metadata.h"
#include "platform/azureapi/resource_manager.h"

using namespace nuvra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  fuzz::SteppedClock clock;
  azureapi::ResourceManagerOptions o;
  o.Endpoint = "https://management.example.invalid/";
  o.Token = std::make_shared<fuzz::FixedToken>();
  o.Client = std::make_shared<fuzz::CannedClient>(text);
  o.Retry = fuzz::NoRetry();
  // Long-running operations are polled as the agent polls them, each
  // answer in turn (the input's answers follow each other).
  o.Time = clock.Time();
  auto rm = azureapi::ResourceManagerClient::New(o);
  if (!rm) fuzz::Fail("Resource Manager client refused: " + rm.error().text());
  azureapi::ComputeClient compute(*rm, "subscription");
  (void)compute.GetDisk("group", "etcd");
  (void)compute.GetVirtualMachine("group", "node-1", "instanceView");
  if (auto op = compute.CreateOrUpdateVirtualMachine("group", "node-1", {{"properties", {}}})) {
    (void)compute.WaitForCompletion(*op);
  }
  (void)compute.GetVirtualMachineScaleSet("group", "set");
  (void)compute.GetScaleSetVM("group", "set", "3");
  if (auto op = compute.UpdateScaleSetVM("group", "set", "3", {{"properties", {}}})) {
    (void)compute.WaitForCompletion(*op);
  }

  azureapi::MetadataOptions m;
  m.BaseURL = "http://metadata.example.invalid/metadata/";
  m.Client = std::make_shared<fuzz::CannedClient>(text);
  m.Retry = fuzz::NoRetry();
  azureapi::MetadataClient metadata(m);
  (void)metadata.Query("instance/compute", "json");
  (void)metadata.Query("instance/network/interface/0/ipv4/ipAddress/0/privateIpAddress", "text");

  if (!text.empty()) (void)oauth2::ParseTokenResponse(text.substr(1), Clock::WallTime());
  return 0;
}
