// The API server's answers as the agent reads them: a Node (the kind
// check, metadata and status conditions), a failure's Status document, and
// the NuvraNode custom resource and its list. Any answer gives a result or
// an error, and what reads well writes back and reads the same again.
#include "common/pkg/api/types/v1/types.h"
#include "fuzz/fuzz_util.h"
#include "platform/kubernetes/meta.h"
#include "platform/kubernetes/rest_client.h"
#include "platform/kubernetes/scheme.h"

using namespace nuvra;

namespace {

// Answers every request with the input, as an API server on the other end
// of the transport would.
class CannedTransport : public kubernetes::Transport {
 public:
  explicit CannedTransport(std::string_view body) : body_(body) {}
  Result<kubernetes::HTTPResponse> RoundTrip(const kubernetes::HTTPRequest&) override {
    return kubernetes::HTTPResponse{status_, "application/json", body_};
  }
  int status_ = 200;

 private:
  std::string body_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  for (int status : {200, 404}) {
    auto transport = std::make_shared<CannedTransport>(text);
    transport->status_ = status;
    kubernetes::Clientset clients(std::make_shared<kubernetes::RESTClient>(
        transport, "/api", kubernetes::GroupVersion{"", "v1"}, &kubernetes::SharedScheme()));
    (void)clients.GetNode("node-1");
    (void)clients.PatchNode("node-1", kubernetes::kStrategicMergePatchType, "{}", "status");
  }
  (void)kubernetes::APIStatusFromJSON(text);

  if (auto node = v1::NuvraNodeFromJSON(text)) {
    auto again = v1::NuvraNodeFromJSON(v1::ToJSON(*node));
    fuzz::Check(again.has_value(), "a NuvraNode written back does not read",
                again ? "" : again.error().text());
  }
  if (auto list = v1::NuvraNodeListFromJSON(text)) {
    auto again = v1::NuvraNodeListFromJSON(v1::ToJSON(*list));
    fuzz::Check(again.has_value(), "a NuvraNode list written back does not read",
                again ? "" : again.error().text());
  }
  return 0;
}
