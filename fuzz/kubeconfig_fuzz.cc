// Kubeconfig files: any text gives a client configuration or an error.
#include "fuzz/fuzz_util.h"
#include "platform/kubernetes/kubeconfig.h"

using namespace nuvra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)kubernetes::ConfigFromKubeconfigText(fuzz::Text(data, size), "/nonexistent/kubeconfig-dir");
  return 0;
}
