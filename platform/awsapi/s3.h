#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/awsapi/service.h"

namespace nuvra::awsapi {

// One entry of a bucket listing; a field the service left out is absent.
struct S3Object {
  std::string Key;
  std::optional<std::chrono::system_clock::time_point> LastModified;
  std::optional<int64_t> Size;
  std::string ETag;  // as the service sends it, quotes included
};

// An object's head, and its content for reads.
struct S3ObjectData {
  std::optional<int64_t> ContentLength;
  std::optional<std::chrono::system_clock::time_point> LastModified;
  std::string ETag;  // as the service sends it, quotes included
  std::string Body;
};

struct S3Options {
  // Endpoint empty: the region's own, with the bucket in the host name
  // when the name allows it. Any other endpoint (a local store) is
  // addressed with the bucket as the first path segment.
  ServiceOptions Service;
};

// The S3 REST API. Failures are the service's errors (ToError): a missing
// key or bucket has the kind kNotExist (404), an unchanged object asked for
// with IfNoneMatch the kind kNotModified (304).
class S3Client {
 public:
  explicit S3Client(S3Options options);

  // The keys beginning with prefix, every page of ListObjectsV2 followed
  // through its continuation tokens.
  [[nodiscard]] Result<std::vector<S3Object>> ListObjectsV2(const std::string& bucket,
                                                            const std::string& prefix);
  [[nodiscard]] Result<S3ObjectData> GetObject(const std::string& bucket, const std::string& key,
                                               const std::string& ifNoneMatch = "");
  [[nodiscard]] Result<S3ObjectData> HeadObject(const std::string& bucket, const std::string& key);
  [[nodiscard]] Status PutObject(const std::string& bucket, const std::string& key,
                                 const std::string& body);
  [[nodiscard]] Status DeleteObject(const std::string& bucket, const std::string& key);

  const std::string& Region() const { return options_.Service.Region; }

 private:
  [[nodiscard]] Result<http::Response> send(const std::string& bucket, SigningRequest request);

  S3Options options_;
};

// The error of an S3 answer: <Error><Code>; without a body the code comes
// from the status ("NotFound", "NotModified").
ApiError ParseS3Error(const http::Response& response);

}  // namespace nuvra::awsapi
