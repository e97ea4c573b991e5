#include "common/pkg/object-store/aws_s3_store.h"

#include "base/format.h"

namespace nuvra::object_store {
namespace {

ObjectInfo infoOf(const std::string& key, const awsapi::S3ObjectData& d) {
  ObjectInfo info;
  info.Name = key;
  info.Size = d.ContentLength.value_or(0);
  if (d.LastModified) info.ModTime = *d.LastModified;
  info.ETag = unquoteETag(d.ETag);
  return info;
}

}  // namespace

Error awsErrorToNotExist(const Error& err) {
  // The S3 client gives every 404 answer, "NoSuchKey" among them, the
  // not-exist kind.
  if (err.Is(ErrorKind::kNotExist) || err.text().starts_with("NoSuchKey:")) return ErrNotExist();
  return err;
}

Result<std::vector<ObjectInfo>> AWSS3Store::ListObjects(const std::string& prefix) {
  if (auto st = isValidRelPath(prefix); !st) return std::unexpected(st.error());
  auto listed = Client->ListObjectsV2(Bucket, prefix);
  if (!listed) {
    return std::unexpected(Errorf("Failed to list objects in an S3 bucket s3://%s/%s, %v", Bucket,
                                  prefix, listed.error()));
  }
  std::vector<ObjectInfo> out;
  out.reserve(listed->size());
  for (const awsapi::S3Object& o : *listed) {
    if (o.Key.empty()) continue;
    if (!o.LastModified || !o.Size) {
      return std::unexpected(
          Errorf("Object %q in AWS S3 store is missing LastModified or Size property", o.Key));
    }
    ObjectInfo info;
    info.Name = o.Key;
    info.Size = *o.Size;
    info.ModTime = *o.LastModified;
    info.ETag = unquoteETag(o.ETag);
    out.push_back(std::move(info));
  }
  return out;
}

Result<Object> AWSS3Store::GetObjectIfModified(const std::string& key, const std::string& etag) {
  if (auto st = isValidRelPath(key); !st) return std::unexpected(st.error());
  // "" and directory keys name no object; asking the service for them
  // would read the bucket's listing instead.
  if (!namesObject(key)) return std::unexpected(ErrNotExist());
  // The tags handed out are unquoted; HTTP compares entity tags in their
  // quoted form.
  auto got = Client->GetObject(Bucket, key, quoteETag(etag));
  if (!got) {
    if (!etag.empty() && got.error().Is(ErrorKind::kNotModified)) return Object{};
    return std::unexpected(awsErrorToNotExist(got.error()));
  }
  Object o;
  o.Info = infoOf(key, *got);
  o.Content = std::move(got->Body);
  return o;
}

Result<ObjectInfo> AWSS3Store::GetObjectInfo(const std::string& key) {
  if (auto st = isValidRelPath(key); !st) return std::unexpected(st.error());
  if (!namesObject(key)) return std::unexpected(ErrNotExist());
  auto head = Client->HeadObject(Bucket, key);
  if (!head) return std::unexpected(awsErrorToNotExist(head.error()));
  return infoOf(key, *head);
}

Status AWSS3Store::PutObject(const std::string& key, std::string content, Time) {
  if (auto st = isValidObjectKey(key); !st) return st;
  return Client->PutObject(Bucket, key, content);
}

Status AWSS3Store::DeleteObject(const std::string& key) {
  if (auto st = isValidObjectKey(key); !st) return st;
  // S3 deletes a missing key without complaint; the head makes it the
  // not-exist error.
  if (auto info = GetObjectInfo(key); !info) return std::unexpected(info.error());
  if (auto st = Client->DeleteObject(Bucket, key); !st) {
    return std::unexpected(awsErrorToNotExist(st.error()));
  }
  return OkStatus();
}

}  // namespace nuvra::object_store
