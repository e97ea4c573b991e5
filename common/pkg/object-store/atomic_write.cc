#include "common/pkg/object-store/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/random.h"

namespace nuvra::object_store {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the failure, which the destructor cannot.
  int Close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

timespec ToTimespec(Time t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  timespec ts;
  ts.tv_sec = static_cast<time_t>(secs.count());
  ts.tv_nsec = static_cast<long>((ns - secs).count());
  return ts;
}

Status WriteAll(int fd, std::string_view content, const std::string& path) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::Errno(errno, "write", path));
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

// Fills the temporary file and sets its mode and times; the flush comes
// last so that the times are on disk with the content.
Status FillTemp(Fd& fd, const std::string& tmp, std::string_view content, Time modTime) {
  if (auto st = WriteAll(fd.get(), content, tmp); !st) return st;
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(Error::Errno(errno, "chmod", tmp));
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_NOW;
  times[1] = ToTimespec(modTime);
  if (::futimens(fd.get(), times) != 0) {
    return std::unexpected(Error::Errno(errno, "chtimes", tmp));
  }
  if (::fsync(fd.get()) != 0) return std::unexpected(Error::Errno(errno, "sync", tmp));
  if (fd.Close() != 0) return std::unexpected(Error::Errno(errno, "close", tmp));
  return OkStatus();
}

Status SyncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(Error::Errno(errno, "open", dir));
  if (::fsync(fd.get()) != 0) return std::unexpected(Error::Errno(errno, "sync", dir));
  return OkStatus();
}

}  // namespace

Status mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OkStatus();
    return std::unexpected(Error::Errno(ENOTDIR, "mkdir", dir));
  }
  const size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto up = mkdirAll(dir.substr(0, slash), mode); !up) return up;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    // Another writer may have made it in the meantime.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return OkStatus();
    return std::unexpected(Error::Errno(err, "mkdir", dir));
  }
  return OkStatus();
}

Status writeFileAtomically(const std::string& path, std::string_view content, Time modTime) {
  const size_t slash = path.find_last_of('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (auto st = mkdirAll(dir, 0700); !st) return st;

  const std::string stem = (dir == "/" ? "/" : dir + "/") + std::string(kTempPrefix) + name;
  std::string tmp;
  int raw = -1;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmp = stem + std::to_string(static_cast<uint32_t>(rnd::Uint64()));
    raw = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (raw >= 0 || errno != EEXIST) break;
  }
  if (raw < 0) return std::unexpected(Error::Errno(errno, "open", tmp));
  Fd fd(raw);

  Status st = FillTemp(fd, tmp, content, modTime);
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) {
    st = std::unexpected(Error::Errno(errno, "rename", tmp + " " + path));
  }
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  // The rename itself must reach the disk before the write counts as done.
  return SyncDir(dir);
}

}  // namespace nuvra::object_store
