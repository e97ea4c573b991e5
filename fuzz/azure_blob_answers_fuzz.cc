// Azure Blob storage answers: listings (XML) with their markers, blobs and
// their properties (headers), streamed contents, and the service's error
// documents. Any answer gives a result or an error.
#include "fuzz/fuzz_http.h"
#include "platform/azureapi/blob.h"

using namespace nuvra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  fuzz::SteppedClock clock;
  azureapi::BlobOptions o;
  o.AccountName = "account";
  o.AccountKey = "c2VjcmV0";
  o.Endpoint = "https://account.blob.example.invalid";
  o.Client = std::make_shared<fuzz::CannedClient>(text);
  o.Time = clock.Time();
  auto client = azureapi::BlobClient::New(o);
  if (!client) fuzz::Fail("Blob client refused: " + client.error().text());
  (void)(*client)->ListBlobs("nuvra", "data/", "");
  (void)(*client)->GetBlob("nuvra", "data/node/node.tgz", "\"0x1\"");
  (void)(*client)->GetBlobProperties("nuvra", "data/node/node.tgz");
  (void)(*client)->DeleteBlob("nuvra", "data/node/node.tgz");
  return 0;
}
