#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nuvra::object_store {

// Modification times of stored objects, to the nanosecond, always in UTC.
using Time = std::chrono::system_clock::time_point;

// One stored object's metadata.
struct ObjectInfo {
  std::string Name;
  int64_t Size = 0;
  Time ModTime{};
  // Lower-case hex SHA-256 of the content; empty where a back end keeps none.
  std::string SHA256hash;
  // The back end's tag of this version of the content, without quotes.
  std::string ETag;

  friend bool operator==(const ObjectInfo&, const ObjectInfo&) = default;
};

// The answer of a read. The not-modified answer carries neither a record nor
// content, so callers test Info before they use the content.
struct Object {
  std::optional<ObjectInfo> Info;
  std::string Content;
};

// A read whose content stays shared with the store instead of being copied:
// a server that sends one large object to many clients at once holds it
// once. The content must not be changed.
struct SharedObject {
  ObjectInfo Info;
  std::shared_ptr<const std::string> Content;
};

// The cluster's secret store: a flat store of byte contents under relative,
// slash-separated keys such as "data/master/manifest.yaml".
//
// Every store checks each key and prefix with the key rule before anything
// else, reports a missing object with the not-exist error itself (see
// ErrNotExist, never wrapped) and answers GetObjectIfModified with the
// current ETag by an empty Object and no error. Returned records and
// content are the caller's own copies.
class ObjectStore {
 public:
  virtual ~ObjectStore() = default;

  [[nodiscard]] virtual Status Close() = 0;
  [[nodiscard]] virtual Status DeleteObject(const std::string& key) = 0;
  // Exactly GetObjectIfModified(key, "").
  [[nodiscard]] virtual Result<Object> GetObject(const std::string& key) {
    return GetObjectIfModified(key, "");
  }
  [[nodiscard]] virtual Result<Object> GetObjectIfModified(const std::string& key,
                                                           const std::string& etag) = 0;
  [[nodiscard]] virtual Result<ObjectInfo> GetObjectInfo(const std::string& key) = 0;
  // Every object whose key begins with prefix as plain text, in the back
  // end's own order; "" lists everything.
  [[nodiscard]] virtual Result<std::vector<ObjectInfo>> ListObjects(const std::string& prefix) = 0;
  // Creates or replaces the object. The content is handed over to the store.
  [[nodiscard]] virtual Status PutObject(const std::string& key, std::string content,
                                         Time modTime) = 0;

  // GetObject with its content shared with the store where the store keeps
  // it in memory anyway; other stores copy it, through GetObject.
  [[nodiscard]] virtual Result<SharedObject> GetSharedObject(const std::string& key);
  // Whether a read of the key would be answered now without waiting: from
  // memory, or with no more than a look at a file's status. A server answers
  // such reads on the threads that run its connections, and hands the others
  // to threads that may wait. Stores that cannot tell say no.
  virtual bool ReadsQuickly(const std::string& key) {
    (void)key;
    return false;
  }
};

// The Close of stores that hold nothing to release.
class NoopCloser : public ObjectStore {
 public:
  [[nodiscard]] Status Close() override { return OkStatus(); }
};

// The one not-exist error, "file does not exist", the value the file layer
// gives for a missing file. Stores return it as it is.
const Error& ErrNotExist();

// The not-exist test: true for the error above and for a file-system error
// whose cause is "no such file or directory".
bool IsNotExist(const Error& err);

// A refusal by the masters' store: the text contains "Authorization error".
bool IsPermission(const Error& err);

// The key rule, applied to every key and prefix: "" and clean relative paths
// (a trailing "/" allowed) of UTF-8 text without control characters pass;
// anything else gets its "Path error: ..." message.
[[nodiscard]] Status isValidRelPath(std::string_view key);

// The key rule for the key of a write or a delete: on top of isValidRelPath
// the key must name an object, so neither "" nor a key ending in "/" passes
// (on a directory store either would act on a directory, not an object).
[[nodiscard]] Status isValidObjectKey(std::string_view key);

// Whether a read of this key can find an object at all: false for "" and for
// keys ending in "/", which no write accepts.
bool namesObject(std::string_view key);

// Lower-case hex SHA-256 of the content.
std::string sha256sum(std::string_view content);

// A back end's entity tag in the form kept in ETag: blanks trimmed, then one
// leading and one trailing double quote dropped; no tag gives "".
std::string unquoteETag(std::optional<std::string_view> tag);
// The same for a client that gives a missing tag as "".
std::string unquoteETag(const std::string& tag);

// A tag as an HTTP condition (If-None-Match) carries it: a bare tag is put
// in double quotes; "" and tags already quoted or weak stay as they are.
std::string quoteETag(const std::string& tag);

}  // namespace nuvra::object_store
