#include "common/pkg/object-store/fs_local_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/pkg/object-store/atomic_write.h"
#include "common/pkg/util/util.h"
#include "platform/fs/path.h"

namespace nuvra::object_store {

namespace {

std::string_view LastElement(std::string_view key) {
  const size_t slash = key.find_last_of('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

bool IsTempName(std::string_view key) { return LastElement(key).starts_with(kTempPrefix); }

// A path through a file ("a/b" where "a" is a file) or a directory holds no
// object: reads and deletes answer not-exist for it, as for a missing file.
bool NamesNoFile(const Error& err) { return err.errnum() == ENOTDIR || err.errnum() == EISDIR; }

ObjectInfo InfoOf(const std::string& key, const FileCache::CachedFile& f) {
  return ObjectInfo{key, static_cast<int64_t>(f.content.size()), f.modTime, f.sha256hash,
                    f.sha256hash};
}

}  // namespace

std::string FSLocalStore::pathOf(const std::string& key) const {
  if (BaseDir.empty()) return key.empty() ? "." : fs::Clean(key);
  if (key.empty()) return fs::Clean(BaseDir);
  return fs::Clean(BaseDir + "/" + key);
}

Result<std::shared_ptr<const FileCache::CachedFile>> FSLocalStore::readObject(
    const std::string& key) {
  if (!namesObject(key) || IsTempName(key)) return std::unexpected(ErrNotExist());
  auto f = cache().getFile(pathOf(key));
  if (!f && NamesNoFile(f.error())) return std::unexpected(ErrNotExist());
  return f;
}

Result<Object> FSLocalStore::GetObjectIfModified(const std::string& key, const std::string& etag) {
  if (auto st = isValidRelPath(key); !st) return std::unexpected(st.error());
  auto f = readObject(key);
  if (!f) return std::unexpected(f.error());
  if (!etag.empty() && etag == (*f)->sha256hash) return Object{};
  return Object{InfoOf(key, **f), (*f)->content};
}

Result<SharedObject> FSLocalStore::GetSharedObject(const std::string& key) {
  if (auto st = isValidRelPath(key); !st) return std::unexpected(st.error());
  auto f = readObject(key);
  if (!f) return std::unexpected(f.error());
  // The content lives as long as the cache entry it belongs to.
  return SharedObject{InfoOf(key, **f), std::shared_ptr<const std::string>(*f, &(*f)->content)};
}

bool FSLocalStore::ReadsQuickly(const std::string& key) {
  if (!isValidRelPath(key) || !namesObject(key) || IsTempName(key)) return true;
  return cache().holdsCurrent(pathOf(key));
}

Result<ObjectInfo> FSLocalStore::GetObjectInfo(const std::string& key) {
  if (auto st = isValidRelPath(key); !st) return std::unexpected(st.error());
  auto f = readObject(key);
  if (!f) return std::unexpected(f.error());
  return InfoOf(key, **f);
}

Result<std::vector<ObjectInfo>> FSLocalStore::ListObjects(const std::string& prefix) {
  if (auto st = isValidRelPath(prefix); !st) return std::unexpected(st.error());
  // Only the directory that the prefix names is walked: an agent listing
  // its node's few files must not read the whole store. The walk goes down
  // through real directories only, as a walk from the top does.
  const std::string dir = prefix.substr(0, prefix.rfind('/') + 1);
  std::string path = BaseDir.empty() ? "." : BaseDir;
  for (size_t from = 0; from < dir.size();) {
    const size_t slash = dir.find('/', from);
    path.append("/").append(dir, from, slash - from);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::vector<ObjectInfo>{};
    from = slash + 1;
  }
  auto names = util::ListDir(path);
  if (!names) return std::unexpected(names.error());
  std::vector<ObjectInfo> out;
  for (const auto& found : *names) {
    const std::string name = dir + found;
    if (!name.starts_with(prefix) || IsTempName(name)) continue;
    auto f = cache().getFile(pathOf(name));
    if (!f) return std::unexpected(f.error());
    out.push_back(InfoOf(name, **f));
  }
  return out;
}

Status FSLocalStore::PutObject(const std::string& key, std::string content, Time modTime) {
  if (auto st = isValidObjectKey(key); !st) return st;
  if (IsTempName(key)) {
    return std::unexpected(
        Error("Path error: names beginning with \"~tmp\" are kept for temporary files",
              ErrorKind::kInvalid));
  }
  const std::string path = pathOf(key);
  Status st = writeFileAtomically(path, content, modTime);
  // Forgotten even after a failure: a failed flush of the directory comes
  // after the rename, so the file may have changed all the same.
  cache().deleteFile(path);
  return st;
}

Status FSLocalStore::DeleteObject(const std::string& key) {
  if (auto st = isValidObjectKey(key); !st) return st;
  if (IsTempName(key)) return std::unexpected(ErrNotExist());
  const std::string path = pathOf(key);
  // Only files are removed: an emptied directory below the base stays, and
  // a key naming a directory names no object.
  if (::unlink(path.c_str()) != 0) {
    Error err = Error::Errno(errno, "remove", path);
    cache().deleteFile(path);
    if (NamesNoFile(err)) return std::unexpected(ErrNotExist());
    return std::unexpected(err);
  }
  cache().deleteFile(path);
  return OkStatus();
}

}  // namespace nuvra::object_store
