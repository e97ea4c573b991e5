#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/pkg/object-store/object_store.h"
#include "platform/awsapi/s3.h"

namespace nuvra::object_store {

// The secret store in one S3 bucket: one S3 object per key, the object key
// being the store key itself. Modification times and entity tags are the
// service's own; SHA256hash stays empty. Every operation is one or two
// requests through Client on the caller's thread.
class AWSS3Store : public NoopCloser {
 public:
  // Configured (region, credentials) by whoever builds the store; shared,
  // never closed here.
  std::shared_ptr<awsapi::S3Client> Client;
  std::string Bucket;

  [[nodiscard]] Status DeleteObject(const std::string& key) override;
  [[nodiscard]] Result<Object> GetObjectIfModified(const std::string& key,
                                                   const std::string& etag) override;
  [[nodiscard]] Result<ObjectInfo> GetObjectInfo(const std::string& key) override;
  // Every key beginning with prefix, over as many listing pages as the
  // bucket needs.
  [[nodiscard]] Result<std::vector<ObjectInfo>> ListObjects(const std::string& prefix) override;
  // The service records its own modification time; modTime is not kept.
  [[nodiscard]] Status PutObject(const std::string& key, std::string content,
                                 Time modTime) override;
};

// The client's failure in the stores' convention: a missing key (the code
// "NoSuchKey", or any 404 answer) becomes the not-exist error itself;
// everything else stays as it is.
Error awsErrorToNotExist(const Error& err);

}  // namespace nuvra::object_store
