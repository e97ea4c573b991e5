/*
 * Small file system, address and checksum helpers. ListDir recurses through ReadNames, which sorts
 * each directory so that the result does not depend on the order the system returns.
 */
#include "common/pkg/util/util.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "common/pkg/util/netaddr.h"
#include "platform/digest/digest.h"

namespace nuvra::util {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

Result<std::vector<std::string>> ReadNames(const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return std::unexpected(Error::Errno(errno, "open", dir));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only a changed errno tells them
  // apart, so it must start at zero.
  errno = 0;
  while (struct dirent* e = ::readdir(d.get())) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  if (errno != 0) return std::unexpected(Error::Errno(errno, "readdirent", dir));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Result<std::vector<std::string>> ListDir(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return std::unexpected(Error::Errno(errno, "stat", dir));
  }
  if (!S_ISDIR(st.st_mode)) return std::vector<std::string>{};
  auto names = ReadNames(dir);
  if (!names) return std::unexpected(names.error());
  std::vector<std::string> out;
  for (const auto& name : *names) {
    const std::string path = dir + "/" + name;
    struct stat lst;
    // lstat does not follow links, so a link to a parent directory cannot cause endless recursion.
    if (::lstat(path.c_str(), &lst) == 0 && S_ISDIR(lst.st_mode)) {
      auto sub = ListDir(path);
      if (!sub) return std::unexpected(sub.error());
      // Order follows names per level, not whole paths: directory "a" holding "b" beside a file
      // "a.txt" gives "a/b", then "a.txt".
      for (auto& p : *sub) out.push_back(name + "/" + p);
    } else {
      out.push_back(name);
    }
  }
  return out;
}

Result<bool> FileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(Error::Errno(errno, "stat", path));
}

bool IntervalContainsIP(std::string_view from, std::string_view to, std::string_view ip) {
  const auto a = ParseIP(from);
  const auto b = ParseIP(to);
  const auto x = ParseIP(ip);
  if (!a || !b || !x) return false;
  // Both ends count, and a reversed interval contains nothing.
  return *a <= *x && *x <= *b;
}

std::string ChecksumSha256(std::string_view bytes) { return digest::Sha256Hex(bytes); }

}  // namespace nuvra::util
