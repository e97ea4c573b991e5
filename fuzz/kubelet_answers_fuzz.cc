// The kubelet's answers behind the agent's probes: its stats summary (the
// node name) and its pod list (the readiness of the static kube-system
// pods). Any answer gives a result or an error.
#include "agent/pkg/dist/kubelet/kubelet.h"
#include "fuzz/fuzz_util.h"

using namespace nuvra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(fuzz::Text(data, size));
  (void)kubelet::readSummaryNodeName(text);
  (void)kubelet::readStaticPodsReadiness(text);
  return 0;
}
