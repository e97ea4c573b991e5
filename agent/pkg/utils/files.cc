#include "agent/pkg/utils/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "base/fd.h"
#include "base/format.h"
#include "common/pkg/util/util.h"
#include "platform/fs/atomic_write.h"
#include "platform/fs/path.h"

namespace nuvra::utils {

namespace {

constexpr size_t kCopyBuffer = 64 * 1024;

// The kernel takes C strings, so a path holding a NUL byte would silently
// name another file (the one its prefix names); such paths fail as
// "invalid argument" instead.
bool HasNul(const std::string& path) { return path.find('\0') != std::string::npos; }
int StatPath(const std::string& path, struct stat* st) {
  if (HasNul(path)) return errno = EINVAL, -1;
  return ::stat(path.c_str(), st);
}
int OpenPath(const std::string& path, int flags, mode_t mode = 0) {
  if (HasNul(path)) return errno = EINVAL, -1;
  return ::open(path.c_str(), flags, mode);
}

// Copies what read() yields (a count, 0 at the end, or a failure) into the
// open file outFd, named path in messages.
template <class ReadFn>
Copied Pump(ReadFn&& read, int outFd, const std::string& path) {
  Copied c;
  auto buf = std::make_unique<char[]>(kCopyBuffer);
  for (;;) {
    Result<size_t> n = read(buf.get(), kCopyBuffer);
    if (!n) {
      c.Err = Error::Wrap(n.error(), Sprintf("Cannot write to file %q", path));
      return c;
    }
    if (*n == 0) return c;
    size_t done = 0;
    while (done < *n) {
      ssize_t w = ::write(outFd, buf.get() + done, *n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        c.Err = Error::Wrap(Error::Errno(errno, "write", path),
                            Sprintf("Cannot write to file %q", path));
        return c;
      }
      done += static_cast<size_t>(w);
      c.Bytes += w;
    }
  }
}

auto FdReader(int fd, const std::string& path) {
  return [fd, &path](char* buf, size_t n) -> Result<size_t> {
    for (;;) {
      ssize_t got = ::read(fd, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return std::unexpected(Error::Errno(errno, "read", path));
    }
  };
}

auto StreamReader(std::istream& in) {
  return [&in](char* buf, size_t n) -> Result<size_t> {
    in.read(buf, static_cast<std::streamsize>(n));
    std::streamsize got = in.gcount();
    if (got > 0) return static_cast<size_t>(got);
    if (in.bad()) return std::unexpected(Error("read error"));
    return size_t{0};
  };
}

// Creates or truncates path with mode and fills it from read.
template <class ReadFn>
Copied WriteStream(ReadFn&& read, const std::string& path, fs::FileMode mode) {
  UniqueFd out(OpenPath(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & fs::kModePerm));
  if (out.get() < 0) {
    return {0, Error::Wrap(Error::Errno(errno, "open", path),
                           Sprintf("Cannot open file %q for writing", path))};
  }
  Copied c = Pump(read, out.get(), path);
  if (c.Err) return c;
  if (out.Close() != 0) {
    c.Err = Error::Wrap(Error::Errno(errno, "close", path),
                        Sprintf("Cannot close file %q after writing", path));
  }
  return c;
}

Error NotRegular(const std::string& path) {
  return Errorf("Cannot copy %q, the file is not a regular file", path);
}

// The copying half of a move across file systems. The content goes to a new
// file beside to and replaces to only once it is complete and on disk, so
// any failure leaves the old to as it was and removes only the new file.
Status CopyOver(const std::string& from, const struct stat& fromStat, const std::string& to) {
  if (!S_ISREG(fromStat.st_mode)) return std::unexpected(NotRegular(from));
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return std::unexpected(Error::Errno(errno, "open", from));

  fs::AtomicWriteOptions options;
  // What a rename would have kept: the permission bits, without set-id
  // bits, which must not pass to a file now owned by us.
  options.perm = fromStat.st_mode & 0777;
  // A move never flushed the directory; the file is complete either way.
  options.reportDirSyncError = false;
  std::string tmp;
  options.tempName = [&](std::string_view base) {
    std::string name = fs::AtomicWriteTempName(base);
    tmp = fs::Join(fs::Dir(to), name);
    return name;
  };
  auto out = fs::AtomicFile::Create(to, std::move(options));
  if (!out) {
    return std::unexpected(
        Error::Wrap(out.error(), Sprintf("Cannot open file %q for writing", tmp)));
  }
  Copied c = Pump(FdReader(in.get(), from), out->fd(), tmp);
  if (c.Err) return std::unexpected(*c.Err);
  if (auto synced = out->Sync(); !synced) return synced;
  if (auto closed = out->Close(); !closed) {
    return std::unexpected(
        Error::Wrap(closed.error(), Sprintf("Cannot close file %q after writing", tmp)));
  }
  return out->Commit();
}

// A relative name that stays below the directory it is joined to.
bool NameInside(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) {
    return false;
  }
  for (size_t begin = 0; begin <= name.size();) {
    size_t end = name.find('/', begin);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view segment = name.substr(begin, end - begin);
    if (segment == "." || segment == "..") return false;
    begin = end + 1;
  }
  return true;
}

}  // namespace

Status MkdirAllWriteFile(const OSAbstraction* set, const std::string& path, std::string_view data,
                         fs::FileMode mode) {
  OSAbstraction os = Safe(set);
  if (auto st = os.OSMkdirAll(fs::Dir(path), 0755); !st) return st;
  return os.IoutilWriteFile(path, data, mode);
}

Status WriteFile(const std::string& path, std::string_view data, fs::FileMode mode) {
  return MkdirAllWriteFile(nullptr, path, data, mode);
}

bool FileExistsAndNotEmpty(const OSAbstraction* set, const std::string& path) {
  Result<fs::FileInfo> info = Safe(set).OSStat(path);
  return info && info->Size() > 0;
}

Status RenameFile(const std::string& from, const std::string& to) {
  struct stat st;
  if (StatPath(from, &st) != 0) return std::unexpected(Error::Errno(errno, "stat", from));
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(Errorf("cannot rename directory '%s': use another function", from));
  }
  if (!HasNul(to) && ::rename(from.c_str(), to.c_str()) == 0) return OkStatus();
  const int err = HasNul(to) ? EINVAL : errno;
  auto fail = [&](const Error& cause) -> Status {
    return std::unexpected(
        Error::Wrap(cause, Sprintf("Error renaming/moving file from %q to %q", from, to)));
  };
  // Only a move between file systems needs a copy; any other refusal of the
  // rename would refuse the copy's final rename as well.
  if (err != EXDEV) return fail(Error::Errno(err, "rename", from + " " + to));
  if (auto copied = CopyOver(from, st, to); !copied) return fail(copied.error());
  if (auto removed = Safe(nullptr).OSRemove(from); !removed) return fail(removed.error());
  return OkStatus();
}

Copied CopyFile(const std::string& from, const std::string& to, fs::FileMode mode) {
  struct stat st;
  if (StatPath(from, &st) != 0) return {0, Error::Errno(errno, "stat", from)};
  if (!S_ISREG(st.st_mode)) return {0, NotRegular(from)};
  // Truncating the target would empty the source when both are one file.
  struct stat target;
  if (StatPath(to, &target) == 0 && target.st_dev == st.st_dev && target.st_ino == st.st_ino) {
    return {0, Errorf("Cannot copy %q onto itself (%q)", from, to)};
  }
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return {0, Error::Errno(errno, "open", from)};
  return WriteStream(FdReader(in.get(), from), to, mode);
}

Copied CopyReaderToFile(std::istream& source, const std::string& path, fs::FileMode mode) {
  return WriteStream(StreamReader(source), path, mode);
}

Result<std::map<std::string, std::string>> ReadDirToMap(const std::string& dir) {
  Result<std::vector<std::string>> names = util::ListDir(dir);
  if (!names) return std::unexpected(names.error());
  std::map<std::string, std::string> out;
  for (const auto& name : *names) {
    Result<std::string> content = fs::Os().ReadFile(fs::Join(dir, name));
    if (!content) return std::unexpected(content.error());
    out.emplace(name, std::move(*content));
  }
  return out;
}

Status SaveMapToDir(const std::string& dir, const std::map<std::string, std::string>& files,
                    fs::FileMode mode) {
  for (const auto& [name, content] : files) {
    if (!NameInside(name)) {
      return std::unexpected(
          Error(Sprintf("refusing to write %q in %q: a name must be a relative path without "
                        "\".\" or \"..\" segments and NUL bytes",
                        name, dir),
                ErrorKind::kInvalid));
    }
  }
  for (const auto& [name, content] : files) {
    if (auto st = fs::Os().WriteFile(fs::Join(dir, name), content, mode); !st) return st;
  }
  return OkStatus();
}

Status CleanupDir(const std::string& dir) {
  struct stat st;
  if (StatPath(dir, &st) != 0) {
    if (errno == ENOENT) return OkStatus();
    return std::unexpected(Error::Errno(errno, "stat", dir));
  }
  if (!S_ISDIR(st.st_mode)) return OkStatus();
  Result<std::vector<fs::FileInfo>> entries = fs::Os().ReadDir(dir);
  if (!entries) return std::unexpected(entries.error());
  const OSAbstraction os = Safe(nullptr);
  for (const fs::FileInfo& e : *entries) {
    const std::string path = fs::Join(dir, e.Name());
    Status st = e.IsDir() ? fs::Os().RemoveAll(path) : os.OSRemove(path);
    if (!st) return st;
  }
  return OkStatus();
}

Result<DiskUsage> GetDiskUsage(const std::string& path) {
  std::string at = path;
  struct statvfs vfs;
  for (;;) {
    if (::statvfs(at.c_str(), &vfs) == 0) break;
    const int err = errno;
    // Climb while the path is missing, and stop at the top, where the
    // parent of a path is the path itself.
    std::string parent = fs::Dir(at);
    if (err != ENOENT || parent == at) return std::unexpected(Error::Errno(err, "statfs", at));
    at = std::move(parent);
  }
  DiskUsage u;
  u.Path = at;
  u.Total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  u.Free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  u.Used = static_cast<uint64_t>(vfs.f_blocks - vfs.f_bfree) * vfs.f_frsize;
  if (u.Used + u.Free > 0) {
    u.UsedPercent = static_cast<double>(u.Used) / static_cast<double>(u.Used + u.Free) * 100;
  }
  u.InodesTotal = vfs.f_files;
  u.InodesFree = vfs.f_ffree;
  u.InodesUsed = u.InodesTotal - u.InodesFree;
  if (u.InodesTotal > 0) {
    u.InodesUsedPercent =
        static_cast<double>(u.InodesUsed) / static_cast<double>(u.InodesTotal) * 100;
  }
  return u;
}

}  // namespace nuvra::utils
