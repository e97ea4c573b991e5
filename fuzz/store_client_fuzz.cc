// The answers of a master's secret store as the agent store client reads
// them: listings (JSON object records), objects with their metadata
// headers, heads, and the statuses of failures. Any answer gives a result
// or an error.
#include "common/pkg/object-store/agent-store/client.h"
#include "fuzz/fuzz_http.h"

using namespace nuvra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  agent_store::RemoteStoreClient client("https://10.0.0.1:11251/secret-store",
                                        {"node-key", "c2VjcmV0", "node"},
                                        std::make_shared<fuzz::CannedClient>(text));
  (void)client.ListObjects("data/node");
  (void)client.GetObject("data/node/node.tgz");
  (void)client.GetObjectIfModified("data/node/node.tgz", "etag");
  (void)client.GetObjectInfo("data/node/manifest.yaml");
  (void)client.DeleteObject("data/node/old.tgz");
  return 0;
}
