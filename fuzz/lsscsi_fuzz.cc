// The output of `lsscsi` (through awk) that names the device of an Azure
// data disk's LUN: any output gives one device or an error. The command is
// not run: the run function answers with the input.
#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/cloud-provider/azure.h"
#include "agent/pkg/exe/context.h"
#include "fuzz/fuzz_util.h"

using namespace nuvra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string out(fuzz::Text(data, size));
  exe::Context ctx = exe::NewContext().WithRunFunc([&out](exe::Process& p) -> Status {
    p.Stdout = out;
    return OkStatus();
  });
  static config::Config cfg;
  cloud_provider::AzureNuvraCloudProvider provider(ctx, cfg, nullptr);
  if (auto device = provider.getDiskDeviceName(1)) {
    fuzz::Check(!device->empty() && device->find('\n') == std::string::npos,
                "a device name that is empty or spans lines", *device);
  }
  return 0;
}
