/*
 * Supplies the parts of the file-system interface that need no system calls of their own, built on
 * virtual methods such as Stat, Lstat, Mkdir and ReadDir. Existence checks turn a kNotExist error
 * into an answer, while MkdirAll and the walk recurse through the tree. Rename and SyncDir refuse
 * with ENOSYS unless an implementation overrides them.
 */
#include "platform/fs/fs.h"

#include <cerrno>

#include "platform/fs/path.h"

namespace nuvra::fs {

Result<bool> Fs::Exists(std::string_view path) {
  auto info = Stat(path);
  if (info) return true;
  if (info.error().Is(ErrorKind::kNotExist)) return false;
  return std::unexpected(info.error());
}

Result<std::string> Fs::ReadFileAtMost(std::string_view path, size_t limit) {
  auto data = ReadFile(path);
  // A failed read falls through unchanged. Exactly limit bytes still pass: 5 bytes with limit 5
  // are returned.
  if (data && data->size() > limit) {
    return std::unexpected(Error::Errno(EFBIG, "read", path));
  }
  return data;
}

Status Fs::Rename(std::string_view from, std::string_view to) {
  std::string pair(from);
  pair += ' ';
  pair += to;
  return std::unexpected(Error::Errno(ENOSYS, "rename", pair));
}

Status Fs::SyncDir(std::string_view dir) {
  return std::unexpected(Error::Errno(ENOSYS, "sync", dir));
}

Result<bool> Fs::IsDir(std::string_view path) {
  auto info = Stat(path);
  if (!info) return std::unexpected(info.error());
  return info->IsDir();
}

Status Fs::MkdirAll(std::string_view path, FileMode perm) {
  auto info = Stat(path);
  if (info) {
    if (info->IsDir()) return OkStatus();
    return std::unexpected(Error::Errno(ENOTDIR, "mkdir", path));
  }
  // Go's MkdirAll takes "a/b/" as "a/b": the parent is that of the cleaned
  // path.
  std::string parent = Dir(Clean(path));
  // The recursion ends at a path that is its own parent, such as "/". Ancestors are made on the
  // way back, so each Mkdir finds its parent in place.
  if (parent != Clean(path)) {
    if (auto st = MkdirAll(parent, perm); !st) return st;
  }
  auto made = Mkdir(path, perm);
  if (!made && made.error().Is(ErrorKind::kExist)) {
    // Someone made it meanwhile; only a directory will do.
    auto again = IsDir(path);
    if (again && *again) return OkStatus();
  }
  return made;
}

Status Fs::Walk(std::string_view root, const WalkFunc& fn) {
  std::string start(root);
  // Lstat keeps a root that is a symbolic link from being followed.
  auto info = Lstat(start);
  if (!info) return std::unexpected(info.error());
  return walk(start, *info, fn);
}

Status Fs::walk(const std::string& path, const FileInfo& info, const WalkFunc& fn) {
  if (auto st = fn(path, info); !st) return st;
  if (!info.IsDir()) return OkStatus();
  auto entries = ReadDir(path);
  if (!entries) return std::unexpected(entries.error());
  for (const FileInfo& entry : *entries) {
    std::string child = path;
    // "/" already ends in a slash, so its child becomes "/a" and not "//a".
    if (child.empty() || child.back() != '/') child.push_back('/');
    child += entry.Name();
    if (auto st = walk(child, entry, fn); !st) return st;
  }
  return OkStatus();
}

}  // namespace nuvra::fs
