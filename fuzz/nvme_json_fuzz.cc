// The JSON listing of `nvme list -o json`: any text gives the devices it
// names or an error; every device comes from the text.
#include "agent/pkg/dist/cloud-provider/aws.h"
#include "fuzz/fuzz_util.h"

using namespace nuvra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  auto devices = cloud_provider::parseNvmeListJSONOutput(text);
  if (!devices) return 0;
  for (const auto& d : *devices) {
    // JSON escapes aside, a path the listing names is in its text.
    if (d.DevicePath.find_first_of("\\\"") != std::string::npos) continue;
    if (d.DevicePath.find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-") !=
        std::string::npos) {
      continue;
    }
    fuzz::Check(text.find(d.DevicePath) != std::string_view::npos,
                "a device path that the listing does not hold", d.DevicePath);
  }
  return 0;
}
