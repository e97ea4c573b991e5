// The OVF environment document a VMware guest reads from "ovfEnv": any text
// gives an environment or an error.
#include "common/pkg/cloud-client/vmware/guest_identity.h"
#include "fuzz/fuzz_util.h"

using namespace nuvra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)vmware::parseOvfEnv(fuzz::Text(data, size));
  return 0;
}
