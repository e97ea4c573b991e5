/*
 * Implements the file-system interface with POSIX calls, translating between the system's mode
 * bits and the portable layout and turning errno into errors that name the operation and path.
 * Each method copies its path into a string first, because the system calls need a terminating
 * null that a string_view does not promise. Descriptors and directory streams are held by owning
 * objects, so early error returns release them. The class keeps no state, which lets Os hand one
 * instance to the whole process.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/fd.h"
#include "platform/fs/atomic_write.h"
#include "platform/fs/fs.h"
#include "platform/fs/path.h"

namespace nuvra::fs {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Converts st_mode to the layout of FileMode. The low nine bits agree and are copied; the others
// are moved one by one. A directory with mode 01777 becomes kModeDir | 1u << 20 | 0777. The set-id
// and sticky bits are outside kModeType, so a set-user-ID program still counts as regular.
FileMode ModeOf(const struct stat& st) {
  FileMode mode = st.st_mode & kModePerm;
  if (st.st_mode & S_ISUID) mode |= 1u << 23;
  if (st.st_mode & S_ISGID) mode |= 1u << 22;
  if (st.st_mode & S_ISVTX) mode |= 1u << 20;
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR:
      mode |= kModeDir;
      break;
    case S_IFLNK:
      mode |= kModeSymlink;
      break;
    case S_IFBLK:
      mode |= 1u << 26;
      break;
    case S_IFCHR:
      // A character device carries two bits, the general device bit it shares with block devices
      // and one of its own.
      mode |= (1u << 26) | (1u << 21);
      break;
    case S_IFIFO:
      mode |= 1u << 25;
      break;
    case S_IFSOCK:
      mode |= 1u << 24;
      break;
    // Regular files get no type bit, which is what IsRegular tests for.
    default:
      break;
  }
  return mode;
}

FileInfo InfoOf(std::string_view path, const struct stat& st) {
  // Seconds and nanoseconds are added at full precision, then cast, because the system clock's own
  // tick may be coarser than a nanosecond.
  auto since =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return FileInfo(Base(path), st.st_size, ModeOf(st),
                  Time(std::chrono::duration_cast<Time::duration>(since)));
}

class OsFs final : public Fs {
 public:
  using Fs::WriteFile;
  Status WriteFile(std::string_view path, std::string_view data, FileMode perm,
                   const WriteOptions& options) override {
    std::string p(path);
    // O_EXCL makes the existence check and the creation one step, so of several exclusive writers
    // only one succeeds. O_CLOEXEC keeps the descriptor from leaking into programs started
    // meanwhile.
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (options.exclusive ? O_EXCL : 0);
    UniqueFd fd(::open(p.c_str(), flags, perm & 07777));
    if (fd.get() < 0) return std::unexpected(Error::Errno(errno, "open", p));
    size_t done = 0;
    // write may accept only part of the data, so the loop continues from done. A call interrupted
    // by a signal is repeated from the same place.
    while (done < data.size()) {
      ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(Error::Errno(errno, "write", p));
      }
      done += static_cast<size_t>(n);
    }
    if (options.sync && ::fsync(fd.get()) != 0) {
      return std::unexpected(Error::Errno(errno, "sync", p));
    }
    // Closed explicitly rather than by the destructor, because some file systems report a failed
    // write only at close and the destructor could not return that.
    if (fd.Close() != 0) return std::unexpected(Error::Errno(errno, "close", p));
    return OkStatus();
  }

  Status Mkdir(std::string_view path, FileMode perm) override {
    std::string p(path);
    // The mask drops the type bits, so kModeDir | 0700 reaches the system as 0700.
    if (::mkdir(p.c_str(), perm & 07777) != 0)
      return std::unexpected(Error::Errno(errno, "mkdir", p));
    return OkStatus();
  }

  Status RemoveAll(std::string_view path) override {
    std::string p(path);
    if (p.empty()) return OkStatus();
    struct stat st;
    // lstat looks at the entry itself, so a link to a directory is unlinked below and the tree it
    // points to is left alone.
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) return OkStatus();
      return std::unexpected(Error::Errno(errno, "unlinkat", p));
    }
    if (S_ISDIR(st.st_mode)) {
      // The listing is complete and its stream closed before the recursion starts, so deep trees
      // do not hold one open descriptor per level.
      auto entries = ReadDir(p);
      if (!entries) return std::unexpected(entries.error());
      for (const FileInfo& e : *entries) {
        if (auto s = RemoveAll(p + "/" + e.Name()); !s) return s;
      }
      // ENOENT means that something else removed the entry first, which is the result wanted.
      if (::rmdir(p.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(Error::Errno(errno, "unlinkat", p));
      }
      return OkStatus();
    }
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(Error::Errno(errno, "unlinkat", p));
    }
    return OkStatus();
  }

  Status Chmod(std::string_view path, FileMode mode) override {
    std::string p(path);
    if (::chmod(p.c_str(), mode & 07777) != 0)
      return std::unexpected(Error::Errno(errno, "chmod", p));
    return OkStatus();
  }

  Result<FileInfo> Stat(std::string_view path) override {
    std::string p(path);
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return std::unexpected(Error::Errno(errno, "stat", p));
    return InfoOf(p, st);
  }

  Result<FileInfo> Lstat(std::string_view path) override {
    std::string p(path);
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return std::unexpected(Error::Errno(errno, "lstat", p));
    return InfoOf(p, st);
  }

  Result<std::string> ReadFile(std::string_view path) override {
    // The largest size_t serves as no limit, so both reads share one loop.
    return ReadFileAtMost(path, std::numeric_limits<size_t>::max());
  }

  Result<std::string> ReadFileAtMost(std::string_view path, size_t limit) override {
    std::string p(path);
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(Error::Errno(errno, "open", p));
    struct stat st {};
    const bool regular = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
    // A regular file that is too large fails before anything is read or allocated. Other kinds,
    // such as devices, and files that grow meanwhile are caught by the count in the loop.
    if (regular && static_cast<uint64_t>(st.st_size) > limit) {
      return std::unexpected(Error::Errno(EFBIG, "read", p));
    }
    std::string out;
    // A regular file's size is known: one allocation instead of a run of
    // ever larger ones, each briefly held beside the last.
    if (regular && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(Error::Errno(errno, "read", p));
      }
      if (n == 0) break;
      // out never exceeds limit, so the subtraction cannot wrap, whereas adding n to the size
      // could. With limit 1048576 and full reads of 65536 bytes, sixteen fit and the seventeenth
      // fails.
      if (static_cast<size_t>(n) > limit - out.size()) {
        return std::unexpected(Error::Errno(EFBIG, "read", p));
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  Result<std::vector<FileInfo>> ReadDir(std::string_view path) override {
    std::string p(path);
    std::unique_ptr<DIR, DirCloser> dir(::opendir(p.c_str()));
    if (!dir) return std::unexpected(Error::Errno(errno, "open", p));
    std::vector<FileInfo> out;
    for (;;) {
      // readdir returns null both at the end and on failure, and leaves errno alone at the end.
      // Clearing it before each call tells the two apart.
      errno = 0;
      struct dirent* ent = ::readdir(dir.get());
      if (ent == nullptr) {
        if (errno != 0) return std::unexpected(Error::Errno(errno, "readdirent", p));
        break;
      }
      std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      // The name is resolved against the open directory, so this still works if the directory is
      // renamed during the listing. The flag reports links as links, as Lstat does.
      if (::fstatat(::dirfd(dir.get()), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Removed between the listing and the look: it is gone, skip it.
        if (errno == ENOENT) continue;
        return std::unexpected(Error::Errno(errno, "lstat", p + "/" + std::string(name)));
      }
      out.push_back(InfoOf(name, st));
    }
    // readdir gives no useful order. Comparing std::string goes by unsigned bytes, which matches
    // the key order of the in-memory version.
    std::sort(out.begin(), out.end(),
              [](const FileInfo& a, const FileInfo& b) { return a.Name() < b.Name(); });
    return out;
  }

  Status Rename(std::string_view from, std::string_view to) override {
    std::string f(from), t(to);
    if (::rename(f.c_str(), t.c_str()) != 0) {
      return std::unexpected(Error::Errno(errno, "rename", f + " " + t));
    }
    return OkStatus();
  }

  // The qualifier selects the namespace's function. Without it the name would find this member and
  // call itself without end.
  Status SyncDir(std::string_view dir) override { return fs::SyncDir(std::string(dir)); }
};

}  // namespace

std::shared_ptr<Fs> NewOsFs() { return std::make_shared<OsFs>(); }

Fs& Os() {
  // The local static is built once, on first use, even when threads race to it, and its shared_ptr
  // keeps the returned reference valid.
  static const std::shared_ptr<Fs> os = NewOsFs();
  return *os;
}

}  // namespace nuvra::fs
