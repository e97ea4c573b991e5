/*
 * Serves an object store from one Cloud Storage bucket by turning store calls into requests of the
 * client held in the public Bucket. Keys and prefixes are checked before a request goes out; the
 * attributes that come back become an ObjectInfo, and errors are either folded into the store's
 * own not-exist error or wrapped with the key or prefix. The factory applies the options in order
 * to a single settings value, looks for credentials if the options chose none, and then builds the
 * client. The methods keep nothing between calls.
 */
#include "common/pkg/object-store/google_gcs_store.h"

#include "base/format.h"
#include "platform/digest/digest.h"
#include "platform/gceapi/default_credentials.h"

namespace nuvra::object_store {
namespace {

// The MD5 arrives as raw bytes and becomes the hex tag; an object without one gets an empty tag.
// ModTime keeps its default when the service sends no update time.
ObjectInfo attrToObjectInfo(const gceapi::ObjectAttrs& a) {
  ObjectInfo info;
  info.Name = a.Name;
  info.Size = a.Size;
  if (a.Updated) info.ModTime = *a.Updated;
  info.ETag = digest::HexEncode(a.MD5);
  return info;
}

// Replaces the service's own wording with the store's error, so that callers can test for it;
// other errors pass unchanged. A missing bucket is folded in too.
Error notExistOr(const Error& err) { return err.Is(ErrorKind::kNotExist) ? ErrNotExist() : err; }

}  // namespace

GCSClientOption WithEndpoint(std::string endpoint) {
  return [endpoint](GCSClientSettings& s) { s.Storage.Endpoint = endpoint; };
}
// Clears the opposite flag, so of this option and WithoutAuthentication the later one wins. A null
// token leaves both unset, and default credentials are then looked for.
GCSClientOption WithTokenSource(std::shared_ptr<oauth2::TokenSource> token) {
  return [token](GCSClientSettings& s) {
    s.Storage.Token = token;
    s.WithoutAuthentication = false;
  };
}
GCSClientOption WithHTTPClient(std::shared_ptr<http::Client> client) {
  return [client](GCSClientSettings& s) { s.Storage.Client = client; };
}
GCSClientOption WithRetry(http::RetryOptions retry) {
  return [retry](GCSClientSettings& s) { s.Storage.Retry = retry; };
}
GCSClientOption WithoutAuthentication() {
  return [](GCSClientSettings& s) {
    s.Storage.Token = nullptr;
    s.WithoutAuthentication = true;
  };
}

Result<std::unique_ptr<ObjectStore>> NewGoogleGCSObjectStore(
    const std::string& bucketName, const std::vector<GCSClientOption>& options) {
  GCSClientSettings settings;
  for (const auto& option : options) option(settings);
  // The lookup waits until the options have all run, since a later one may still supply a token or
  // turn authentication off.
  if (!settings.Storage.Token && !settings.WithoutAuthentication) {
    auto token = gceapi::FindDefaultCredentials({gceapi::kStorageFullControlScope});
    if (!token) {
      return std::unexpected(
          Errorf("cannot create Google storage API wrapper: %v", token.error()));
    }
    settings.Storage.Token = *token;
  }
  auto client = gceapi::StorageClient::New(std::move(settings.Storage));
  if (!client) {
    return std::unexpected(Errorf("cannot create Google storage API wrapper: %v", client.error()));
  }
  // Held by its concrete type until Bucket is filled in; the ObjectStore interface returned does
  // not offer that field.
  auto store = std::make_unique<GoogleGCSStore>();
  store->Bucket = {std::move(*client), bucketName};
  return store;
}

Result<std::vector<ObjectInfo>> GoogleGCSStore::ListObjects(const std::string& prefix) {
  if (auto st = isValidRelPath(prefix); !st) return std::unexpected(st.error());
  std::vector<ObjectInfo> out;
  std::string token;
  do {
    auto page = Bucket.Client->ListObjects(Bucket.Name, prefix, token);
    if (!page) {
      return std::unexpected(Errorf("cannot get list of blobs in %s: %v", prefix, page.error()));
    }
    for (const auto& a : page->Items) out.push_back(attrToObjectInfo(a));
    // A token equal to the one just sent would fetch the same page for ever. The test for empty
    // comes first because on a single-page listing both tokens are empty, which is the normal end.
    if (!page->NextPageToken.empty() && page->NextPageToken == token) {
      return std::unexpected(Errorf("cannot get list of blobs in %s: %v", prefix,
                                    Error("the service repeated its page token")));
    }
    token = page->NextPageToken;
  } while (!token.empty());
  return out;
}

Result<Object> GoogleGCSStore::GetObjectIfModified(const std::string& key,
                                                   const std::string& etag) {
  if (auto st = isValidRelPath(key); !st) return std::unexpected(st.error());
  // "" and directory keys name no object.
  if (!namesObject(key)) return std::unexpected(ErrNotExist());
  auto attrs = Bucket.Client->GetObjectAttrs(Bucket.Name, key);
  if (!attrs) return std::unexpected(notExistOr(attrs.error()));
  ObjectInfo info = attrToObjectInfo(*attrs);
  // An empty tag asks for an unconditional read. Without that test, an object with no MD5 would
  // match it and its content would be withheld. An Object without Info tells the caller that
  // nothing changed.
  if (!etag.empty() && etag == info.ETag) return Object{};
  // The read names the generation the attributes describe, so that the
  // content always belongs to the info returned with it; an object
  // replaced in between fails the read rather than mixing the two.
  auto content = Bucket.Client->ReadObject(Bucket.Name, key, attrs->Generation);
  // Not passed through notExistOr: the attributes were just found, so a missing generation means
  // the object changed meanwhile, not that the key is absent.
  if (!content) return std::unexpected(Errorf("cannot read blob %q, %v", key, content.error()));
  Object o;
  o.Info = std::move(info);
  o.Content = std::move(*content);
  return o;
}

Result<ObjectInfo> GoogleGCSStore::GetObjectInfo(const std::string& key) {
  if (auto st = isValidRelPath(key); !st) return std::unexpected(st.error());
  if (!namesObject(key)) return std::unexpected(ErrNotExist());
  auto attrs = Bucket.Client->GetObjectAttrs(Bucket.Name, key);
  if (!attrs) return std::unexpected(notExistOr(attrs.error()));
  return attrToObjectInfo(*attrs);
}

// Both steps must be checked. Content over one chunk can already fail in Write, for example on a
// missing bucket, while a failed completion shows up in Close even for a single byte.
Status GoogleGCSStore::PutObject(const std::string& key, std::string content, Time) {
  if (auto st = isValidObjectKey(key); !st) return st;
  gceapi::ObjectWriter writer(Bucket.Client, Bucket.Name, key, kChunkSize);
  if (auto st = writer.Write(content); !st) {
    return std::unexpected(Errorf("cannot write blob %q: %v", key, st.error()));
  }
  if (auto st = writer.Close(); !st) {
    return std::unexpected(Errorf("cannot close blob after writing: %s", key));
  }
  return OkStatus();
}

Status GoogleGCSStore::DeleteObject(const std::string& key) {
  if (auto st = isValidObjectKey(key); !st) return st;
  if (auto st = Bucket.Client->DeleteObject(Bucket.Name, key); !st) {
    return std::unexpected(notExistOr(st.error()));
  }
  return OkStatus();
}

}  // namespace nuvra::object_store
