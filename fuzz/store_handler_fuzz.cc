// The secret store's whole request handler (the checks of the head, then
// the rest), in process, over a directory store under a temporary root: any
// request, signed by one of its keys or carrying any "Authorization" value,
// gets an answer and never a crash, and a write it reports done is done.
//
// The input is a request in text:
//
//   SIGNER SKEW [L]        0 master, 1 node, 2 client key; anything else: the
//                          request's own Authorization; SKEW seconds off the
//                          store's clock; L adds the body's Content-Length
//   METHOD TARGET
//   Name: value            any header, any name (repeated names stay)
//   ...
//   (empty line)
//   body
//
// A signed request carries its own "x-nuvra-content-sha256" when it names
// one, else the body's.
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "common/pkg/object-store/agent-store/handler.h"
#include "common/pkg/object-store/agent-store/protocol.h"
#include "common/pkg/object-store/fs_local_store.h"
#include "common/pkg/object-store/signing/date.h"
#include "common/pkg/object-store/signing/signing.h"
#include "fuzz/fuzz_util.h"
#include "platform/url/url.h"

using namespace nuvra;
using agent_store::AccessKey;

namespace {

constexpr int64_t kNowSeconds = 1765785909;
const object_store::Time kNow{std::chrono::seconds(kNowSeconds)};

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
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "nuvra-fuzz-store.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~Root() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

struct Served {
  Root root;
  FixedClock clock;
  std::shared_ptr<object_store::FSLocalStore> store =
      std::make_shared<object_store::FSLocalStore>(root.path);
  agent_store::RemoteStoreHandler handler{{kKeys[0], kKeys[1], kKeys[2]}, store, &clock};
};

Served& Store() {
  static Served served;
  return served;
}

// The next line of text, without its line break.
std::string_view line(std::string_view& text) {
  const size_t end = text.find('\n');
  std::string_view l = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  if (l.ends_with('\r')) l.remove_suffix(1);
  return l;
}

int64_t number(std::string_view s) {
  int64_t n = 0;
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  const std::string_view control = line(text);
  const size_t blank = control.find(' ');
  const int64_t signer = number(control.substr(0, blank));
  const std::string_view rest = blank == std::string_view::npos ? "" : control.substr(blank + 1);
  const int64_t skew = number(rest.substr(0, rest.find(' ')));
  const bool addLength = rest.find('L') != std::string_view::npos;

  http::ServerRequest req;
  const std::string_view requestLine = line(text);
  const size_t sp = requestLine.find(' ');
  req.method = std::string(requestLine.substr(0, sp));
  req.target = sp == std::string_view::npos ? "" : std::string(requestLine.substr(sp + 1));
  if (auto parsed = url::ParseRequestURI(req.target)) {
    req.path = parsed->path;
    req.rawQuery = parsed->raw_query;
  } else {
    req.path = req.target.substr(0, req.target.find('?'));
  }
  for (std::string_view h = line(text); !h.empty(); h = line(text)) {
    const size_t colon = h.find(':');
    std::string_view value = colon == std::string_view::npos ? "" : h.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    req.headers.push_back({std::string(h.substr(0, colon)), std::string(value)});
  }
  req.body = std::string(text);
  if (addLength) req.headers.push_back({"Content-Length", std::to_string(req.body.size())});

  if (signer >= 0 && signer < 3) {
    const AccessKey& k = kKeys[signer];
    std::string payload(req.Get(agent_store::kHeaderContentSHA256).value_or(""));
    if (payload.empty()) {
      payload = object_store::sha256sum(req.body);
      req.headers.push_back({agent_store::kHeaderContentSHA256, payload});
    }
    // Within the window, or far out of it: any date a Time holds (the
    // years 1678 to 2261).
    const int64_t at = std::clamp<int64_t>(
        kNowSeconds + std::clamp<int64_t>(skew, -20'000'000'000, 20'000'000'000), -9'200'000'000,
        9'200'000'000);
    req.headers.push_back(
        {"Date", signing::FormatDate(object_store::Time(std::chrono::seconds(at)))});
    signing::Request record;
    record.Method = req.method;
    record.Path = req.path;
    record.RawQuery = req.rawQuery;
    record.Header = req.headers;
    if (auto signature = signing::SignRequest(record, k.AccessKeyID, k.SecretAccessKey, payload)) {
      req.headers.push_back({"Authorization", *signature});
    }
  }

  const bool put = req.method == "PUT";
  const std::string path = req.path;
  const std::string body = req.body;
  http::ServerResponse res = Store().handler.Handle(std::move(req));
  fuzz::Check(res.status >= 200 && res.status <= 599, "an answer without a valid status",
              std::to_string(res.status));
  if (put && res.status == 200) {
    // A write reported done holds the body it was given.
    const std::string key = path.substr(agent_store::kBasePath.size() + 1);
    auto stored = Store().store->GetObject(key);
    fuzz::Check(stored.has_value() && stored->Content == body, "a PUT answered 200 was not stored",
                key);
  }
  return 0;
}
