#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timing.h"
#include "platform/http/client.h"

namespace nuvra::azureapi {

// The Blob service version every request names.
inline constexpr const char* kBlobServiceVersion = "2020-10-02";

// The public cloud's blob endpoint of an account,
// "https://<account>.blob.core.windows.net".
std::string PublicBlobEndpoint(std::string_view accountName);

struct BlobOptions {
  std::string AccountName;
  std::string AccountKey;  // Base64 text, as Resource Manager lists it; a secret
  // Where the account's containers are; empty: PublicBlobEndpoint. A local
  // service names the account in the path ("http://127.0.0.1:10000/acct").
  std::string Endpoint;
  std::shared_ptr<http::Client> Client;  // null: a client of its own
  Timing Time;
  // Blobs asked for per listing page; 0: the service's own page size.
  int ListPageSize = 0;
};

// A blob's properties as the service reported them; absent when it left
// one out.
struct BlobProperties {
  std::string Name;
  std::optional<int64_t> ContentLength;
  std::optional<std::chrono::system_clock::time_point> LastModified;
  std::string ETag;  // as sent, quotes included
};

struct BlobListPage {
  std::vector<BlobProperties> Blobs;
  std::string NextMarker;  // empty on the last page
};

struct BlobData {
  BlobProperties Properties;
  std::string Content;
};

// Blob storage of one account with shared-key authorisation. Failures the
// service answered read "storage: service returned error: StatusCode=..."
// and carry the kind kNotExist (404) or kNotModified (304); failures to
// reach it are the HTTP client's. The key never appears in an error.
class BlobClient {
 public:
  // Refuses an empty account name, a key that is no Base64 and an endpoint
  // that is no http(s) URL.
  [[nodiscard]] static Result<std::shared_ptr<BlobClient>> New(BlobOptions options);

  // One page of the container's blobs whose names begin with prefix,
  // starting at marker (empty: the first page).
  [[nodiscard]] Result<BlobListPage> ListBlobs(std::string_view container, std::string_view prefix,
                                               std::string_view marker) const;
  // With ifNoneMatch (a quoted tag) an unchanged blob answers 304. An
  // answer that breaks off in its content fails with "cannot read blob
  // content: <blob URL>: <cause>".
  [[nodiscard]] Result<BlobData> GetBlob(std::string_view container, std::string_view name,
                                         std::string_view ifNoneMatch = "") const;
  [[nodiscard]] Result<BlobProperties> GetBlobProperties(std::string_view container,
                                                         std::string_view name) const;
  // Creates or replaces a block blob with content in one request.
  [[nodiscard]] Status PutBlockBlob(std::string_view container, std::string_view name,
                                    const std::string& content) const;
  [[nodiscard]] Status DeleteBlob(std::string_view container, std::string_view name) const;

  // Makes a private container.
  [[nodiscard]] Status CreateContainer(std::string_view container) const;

  // The blob's address, as messages name it.
  std::string BlobURL(std::string_view container, std::string_view name) const;

 private:
  explicit BlobClient(BlobOptions options, std::string key);
  struct Call {
    std::string method = "GET";
    std::string path;  // below the endpoint, escaped, beginning with "/"
    std::vector<std::pair<std::string, std::string>> query;
    std::vector<http::Header> headers;
    std::string body;
    std::function<Status(const http::Response&)> onHead;
  };
  [[nodiscard]] Result<http::Response> send(Call call) const;

  BlobOptions options_;
  std::string key_;       // the decoded account key
  std::string base_;      // scheme and host of the endpoint
  std::string basePath_;  // the endpoint's path, without a trailing "/"
};

// The string a shared-key signature covers (exposed for tests): the verb,
// the standard headers, the "x-ms-" headers and the canonical resource.
std::string SharedKeyStringToSign(std::string_view method, const std::vector<http::Header>& headers,
                                  std::string_view accountName, std::string_view escapedPath,
                                  const std::vector<std::pair<std::string, std::string>>& query);

}  // namespace nuvra::azureapi
