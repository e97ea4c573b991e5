#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/http/client.h"
#include "platform/http/retry.h"
#include "platform/oauth2/token.h"

// Cloud Storage through its JSON API: object attributes, reads, listings,
// deletes and uploads (one request, or resumable in chunks).
namespace nuvra::gceapi {

// The service's root; the JSON API is at "storage/v1/" below it, uploads at
// "upload/storage/v1/".
inline constexpr const char* kStorageURL = "https://storage.googleapis.com/";
inline constexpr const char* kStorageFullControlScope =
    "https://www.googleapis.com/auth/devstorage.full_control";

struct StorageOptions {
  std::string Endpoint = kStorageURL;
  // Null: requests go without authorisation.
  std::shared_ptr<oauth2::TokenSource> Token;
  std::shared_ptr<http::Client> Client;  // null: a client of its own
  // Reads, listings and deletes are tried again after 429 and 5xx answers
  // and failures to connect; uploads are not.
  http::RetryOptions Retry;
};

// An object's attributes as the service describes it.
struct ObjectAttrs {
  std::string Name;
  int64_t Size = 0;
  std::optional<std::chrono::system_clock::time_point> Updated;
  std::string MD5;  // the 16 raw bytes; empty when the service gave none
  int64_t Generation = 0;
};

struct ObjectPage {
  std::vector<ObjectAttrs> Items;
  std::string NextPageToken;  // empty on the last page
};

// A missing object or bucket (404) fails with this text and the kind
// kNotExist; other failures are ApiError texts ("googleapi: Error ...").
inline constexpr const char* kObjectNotExist = "storage: object doesn't exist";

// Safe for concurrent use.
class StorageClient {
 public:
  // Refuses an endpoint that is no http(s) URL.
  [[nodiscard]] static Result<std::shared_ptr<StorageClient>> New(StorageOptions options);

  [[nodiscard]] Result<ObjectAttrs> GetObjectAttrs(std::string_view bucket,
                                                   std::string_view name) const;
  // The whole content of the object's generation (0: the latest).
  [[nodiscard]] Result<std::string> ReadObject(std::string_view bucket, std::string_view name,
                                               int64_t generation) const;
  // One page of the live objects whose names begin with prefix (no
  // delimiter), from pageToken on (empty: the first page).
  [[nodiscard]] Result<ObjectPage> ListObjects(std::string_view bucket, std::string_view prefix,
                                               std::string_view pageToken) const;
  [[nodiscard]] Status DeleteObject(std::string_view bucket, std::string_view name) const;

  // The object made of content in one request.
  [[nodiscard]] Result<ObjectAttrs> InsertObject(std::string_view bucket, std::string_view name,
                                                 const std::string& content) const;
  // A resumable upload of the object: its session's address.
  [[nodiscard]] Result<std::string> StartResumableUpload(std::string_view bucket,
                                                         std::string_view name) const;
  // Sends chunk at offset of the session; with total (the whole size) this
  // is the last chunk and completes the upload.
  [[nodiscard]] Status UploadChunk(const std::string& session, std::string_view chunk,
                                   int64_t offset, std::optional<int64_t> total) const;

 private:
  explicit StorageClient(StorageOptions options, std::string origin);
  [[nodiscard]] Result<http::Response> send(http::Request request, bool retry) const;

  StorageOptions options_;
  std::string origin_;  // the only place the token goes
};

// Writes one object the way an object writer with a chunk size does:
// content up to the chunk size goes up in one request at Close; larger
// content goes up in chunks of one resumable upload as Write fills them,
// the last chunk at Close.
class ObjectWriter {
 public:
  ObjectWriter(std::shared_ptr<const StorageClient> client, std::string bucket, std::string name,
               int64_t chunkSize);
  [[nodiscard]] Status Write(std::string_view data);
  // Completes the upload.
  [[nodiscard]] Status Close();

 private:
  [[nodiscard]] Status flushFullChunks();

  std::shared_ptr<const StorageClient> client_;
  std::string bucket_;
  std::string name_;
  int64_t chunkSize_;
  std::string buffer_;
  std::string session_;  // empty until a chunk had to go
  int64_t sent_ = 0;
};

}  // namespace nuvra::gceapi
