// The secret store's whole request handler, in process, over a directory
// store under a temporary root: any request, signed by one of its keys or
// carrying any "Authorization" value, gets an answer and never a crash.
#include <fuzzer/FuzzedDataProvider.h>
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/clock.h"
#include "common/pkg/object-store/agent-store/handler.h"
#include "common/pkg/object-store/agent-store/protocol.h"
#include "common/pkg/object-store/fs_local_store.h"
#include "common/pkg/object-store/signing/date.h"
#include "common/pkg/object-store/signing/signing.h"
#include "fuzz/fuzz_util.h"

using namespace nuvra;
using agent_store::AccessKey;

namespace {

const object_store::Time kNow{std::chrono::seconds(1765785909)};

class FixedClock : public Clock {
 public:
  WallTime Now() const override { return kNow; }
  MonotonicTime MonotonicNow() const override { return MonotonicTime(); }
};

const AccessKey kKeys[] = {{"master-id", "master-secret", "master"},
                           {"node-id", "node-secret", "node"},
                           {"client-id", "client-secret", "client"}};

// The store's directory, removed when the fuzzer ends.
struct Root {
  Root() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nuvra-fuzz-store.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~Root() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

const agent_store::RemoteStoreHandler& Handler() {
  static Root root;
  static FixedClock clock;
  static const agent_store::RemoteStoreHandler handler(
      {kKeys[0], kKeys[1], kKeys[2]}, std::make_shared<object_store::FSLocalStore>(root.path),
      &clock);
  return handler;
}

const char* const kMethods[] = {"GET", "HEAD", "PUT", "DELETE", "POST"};
const char* const kHeaders[] = {"If-Modified-Since", "If-Unmodified-Since", "If-None-Match",
                                "If-Match", "Content-Type", "Content-Length", "Date",
                                agent_store::kHeaderContentSHA256};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int signer = in.ConsumeIntegralInRange(-1, 2);  // -1: the input's own Authorization
  httplib::Request req;
  req.method = in.ConsumeBool() ? std::string(in.PickValueInArray(kMethods))
                                : in.ConsumeRandomLengthString(8);
  const std::string key = in.ConsumeRandomLengthString(48);
  req.path = in.ConsumeBool() ? std::string(agent_store::kBasePath) + "/" + key : key;
  req.target = req.path;
  if (in.ConsumeBool()) req.target += "?" + in.ConsumeRandomLengthString(48);
  std::vector<http::Header> headers;
  for (int i = in.ConsumeIntegralInRange(0, 4); i > 0; --i) {
    std::string name =
        in.ConsumeBool() ? std::string(in.PickValueInArray(kHeaders)) : in.ConsumeRandomLengthString(16);
    headers.push_back({std::move(name), in.ConsumeRandomLengthString(64)});
  }
  std::string authorization;
  if (signer < 0) authorization = in.ConsumeRandomLengthString(256);
  const auto skew = std::chrono::seconds(in.ConsumeIntegralInRange(-1000, 1000));
  req.body = in.ConsumeRemainingBytesAsString();

  if (signer >= 0) {
    const AccessKey& k = kKeys[signer];
    const std::string payload = object_store::sha256sum(req.body);
    headers.push_back({agent_store::kHeaderContentSHA256, payload});
    headers.push_back({"Date", signing::FormatDate(kNow + skew)});
    signing::Request record;
    record.Method = req.method;
    record.Path = req.path;
    const size_t q = req.target.find('?');
    if (q != std::string::npos) record.RawQuery = req.target.substr(q + 1);
    record.Header = headers;
    auto signature = signing::SignRequest(record, k.AccessKeyID, k.SecretAccessKey, payload);
    if (signature) authorization = *signature;
  }
  for (const auto& h : headers) req.headers.emplace(h.name, h.value);
  if (!authorization.empty() || signer < 0) req.headers.emplace("Authorization", authorization);

  httplib::Response res;
  Handler().Handle(req, res);
  fuzz::Check(res.status >= 200 && res.status <= 599, "an answer without a valid status",
              std::to_string(res.status));
  return 0;
}
