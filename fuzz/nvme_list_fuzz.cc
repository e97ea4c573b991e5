// The text listing of `nvme list`: any text, looked up by any serial, gives
// a device of one of its lines or none.
#include "agent/pkg/dist/cloud-provider/aws.h"
#include "fuzz/fuzz_util.h"

using namespace nuvra;

// The input is the serial, a line break, then the listing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  const size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string_view serial = text.substr(0, nl);
  const std::string_view listing = text.substr(nl + 1);
  if (auto dev = cloud_provider::parseNvmeListTextOutput(listing, serial)) {
    fuzz::Check(listing.find(dev->DevicePath) != std::string_view::npos,
                "a device path that the listing does not hold", dev->DevicePath);
  }
  return 0;
}
