// Compute Engine answers (JSON) and its metadata server's texts, and the
// OAuth token endpoint's answer: any answer gives a result or an error.
#include "fuzz/fuzz_http.h"
#include "platform/gceapi/compute.h"
#include "platform/gceapi/metadata.h"

using namespace nuvra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  auto client = std::make_shared<fuzz::CannedClient>(text);
  gceapi::ComputeOptions o;
  o.Endpoint = "https://compute.example.invalid/compute/v1/";
  o.Token = std::make_shared<fuzz::FixedToken>();
  o.Client = client;
  // With one attempt, a failing status such as 503 is not retried, so it does not use up the
  // answer meant for the next call.
  o.Retry = fuzz::NoRetry();
  gceapi::ComputeClient compute(o);
  (void)compute.GetInstance("project", "europe-west1-b", "node-1");
  (void)compute.GetDisk("project", "europe-west1-b", "etcd");
  (void)compute.AttachDisk("project", "europe-west1-b", "node-1",
                           {"etcd", "projects/p/zones/z/disks/etcd", "READ_WRITE", false});
  (void)compute.GetZoneOperation("project", "europe-west1-b", "operation-1");

  gceapi::MetadataOptions m;
  m.BaseURL = "http://metadata.example.invalid/computeMetadata/v1/";
  m.Client = std::make_shared<fuzz::CannedClient>(text);
  m.Retry = fuzz::NoRetry();
  gceapi::MetadataClient metadata(m);
  (void)metadata.ProjectID();
  (void)metadata.Zone();
  (void)metadata.InternalIP();
  // A new canned client counts its answers from zero, so the token source meets the input's first
  // answer again and not whatever the metadata calls above left over.
  m.Client = std::make_shared<fuzz::CannedClient>(text);
  auto tokens = gceapi::NewComputeTokenSource(std::make_shared<gceapi::MetadataClient>(m),
                                              {gceapi::kComputeScope});
  (void)tokens->GetToken();

  // The first byte only picks the status in a canned answer, so the parser gets the text after it.
  // The check matters because substr(1) throws on an empty view.
  if (!text.empty()) (void)oauth2::ParseTokenResponse(text.substr(1), Clock::WallTime());
  return 0;
}
