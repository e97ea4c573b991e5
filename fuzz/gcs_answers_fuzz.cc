// Cloud Storage answers (JSON): object attributes, listings with their page
// tokens, object contents, uploads and their sessions. Any answer gives a
// result or an error.
#include "fuzz/fuzz_http.h"
#include "platform/gceapi/storage.h"

using namespace nuvra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  gceapi::StorageOptions o;
  o.Endpoint = "https://storage.example.invalid/";
  o.Token = std::make_shared<fuzz::FixedToken>();
  o.Client = std::make_shared<fuzz::CannedClient>(text);
  o.Retry = fuzz::NoRetry();
  auto client = gceapi::StorageClient::New(o);
  if (!client) fuzz::Fail("Cloud Storage client refused: " + client.error().text());
  (void)(*client)->GetObjectAttrs("bucket", "data/node/node.tgz");
  (void)(*client)->ListObjects("bucket", "data/", "");
  (void)(*client)->ReadObject("bucket", "data/node/node.tgz", 3);
  (void)(*client)->DeleteObject("bucket", "data/node/node.tgz");
  gceapi::ObjectWriter writer(*client, "bucket", "data/node/node.tgz", 4);
  if (writer.Write("0123456789")) (void)writer.Close();
  return 0;
}
