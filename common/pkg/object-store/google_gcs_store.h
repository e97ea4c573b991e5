#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/pkg/object-store/object_store.h"
#include "platform/gceapi/storage.h"

namespace nuvra::object_store {

// One bucket of a Cloud Storage client; making it sends no request.
struct GCSBucketHandle {
  std::shared_ptr<gceapi::StorageClient> Client;
  std::string Name;
};

// The secret store in one Cloud Storage bucket: one object per key, the
// object name being the key itself. The entity tag is the hex MD5 of the
// content, compared by the store itself; modification times are the
// service's; SHA256hash stays empty.
class GoogleGCSStore : public NoopCloser {
 public:
  // Content up to this size goes up in one request, larger content in
  // chunks of this size of one resumable upload.
  static constexpr int64_t kChunkSize = 16 * 1024 * 1024;

  GCSBucketHandle Bucket;

  [[nodiscard]] Status DeleteObject(const std::string& key) override;
  // The attributes, then (unless the tag still matches) the content of the
  // very generation they describe.
  [[nodiscard]] Result<Object> GetObjectIfModified(const std::string& key,
                                                   const std::string& etag) override;
  [[nodiscard]] Result<ObjectInfo> GetObjectInfo(const std::string& key) override;
  [[nodiscard]] Result<std::vector<ObjectInfo>> ListObjects(const std::string& prefix) override;
  // The service records its own modification time; modTime is not kept.
  [[nodiscard]] Status PutObject(const std::string& key, std::string content,
                                 Time modTime) override;
};

// What the client options set.
struct GCSClientSettings {
  gceapi::StorageOptions Storage;
  bool WithoutAuthentication = false;
};

// A setting of the Cloud Storage client; applied in order.
using GCSClientOption = std::function<void(GCSClientSettings&)>;
GCSClientOption WithEndpoint(std::string endpoint);
GCSClientOption WithTokenSource(std::shared_ptr<oauth2::TokenSource> token);
GCSClientOption WithHTTPClient(std::shared_ptr<http::Client> client);
GCSClientOption WithRetry(http::RetryOptions retry);
// Requests go without authorisation (and no default credentials are
// looked for).
GCSClientOption WithoutAuthentication();

// A store of the bucket, over a client with the options; without a token
// source or WithoutAuthentication the client takes the platform's
// application default credentials.
[[nodiscard]] Result<std::unique_ptr<ObjectStore>> NewGoogleGCSObjectStore(
    const std::string& bucketName, const std::vector<GCSClientOption>& options = {});

}  // namespace nuvra::object_store
