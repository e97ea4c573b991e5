/*
 * Creates a uniquely named file beside the target, fills it, then sets owner, mode and time,
 * flushes, closes and renames it over the target. AtomicFile carries that state from Create to
 * Commit, and done_ records whether the temporary name is still its to remove. WriteFileAtomic
 * runs the whole sequence for content in memory. The naming and recognising functions share one
 * pattern, which lets RemoveAtomicWriteTemps find what interrupted writes left behind.
 */
#include "platform/fs/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/random.h"
#include "platform/fs/path.h"

namespace nuvra::fs {
namespace {

constexpr std::string_view kTempInfix = ".nuvra-tmp-";
// Has to agree with the width in the format string of AtomicWriteTempName.
constexpr size_t kTempDigits = 16;

// Rounds down rather than towards zero, because tv_nsec may not be negative: -1.5 s becomes -2 s
// plus 500000000 ns.
timespec ToTimespec(Time t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  timespec ts;
  ts.tv_sec = static_cast<time_t>(secs.count());
  ts.tv_nsec = static_cast<long>((ns - secs).count());
  return ts;
}

// Reads errno, so it has to be called straight after the failing call.
Status Errno(std::string_view op, const std::string& path) {
  return std::unexpected(Error::Errno(errno, op, path));
}

}  // namespace

Result<AtomicFile> AtomicFile::Create(std::string path, AtomicWriteOptions options) {
  std::optional<Owner> owner;
  if (options.keepExisting) {
    struct stat st {};
    // Resolving links first puts the temporary file beside the real file, and the rename then
    // replaces that file and not the link. If nothing is there yet, path stays as given and
    // options.perm stands.
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      path = real;
      ::free(real);
    }
    if (::stat(path.c_str(), &st) == 0) {
      options.perm = st.st_mode & 07777;
      // With applyUmask off, Sync sets the copied bits exactly.
      options.applyUmask = false;
      owner = Owner{st.st_uid, st.st_gid};
    }
  }
  const std::string dir = Dir(path);
  const std::string base = Base(path);
  // Without applyUmask the file starts as 0600, so nobody else can open it before Sync sets the
  // final mode. With it the kernel narrows the mode at creation: 0666 under umask 027 gives 0640.
  const mode_t createMode = options.applyUmask ? (options.perm & 07777) : 0600;
  std::string tmp;
  UniqueFd fd;
  // A taken name means another writer picked the same random name; a new
  // draw settles it, but a generator that never changes must not loop.
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = Join(dir, options.tempName ? options.tempName(base) : AtomicWriteTempName(base));
    // O_EXCL refuses a name that exists, even as a dangling link, so another writer's file is
    // never opened.
    fd.Reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, createMode));
    if (fd.valid() || errno != EEXIST) break;
  }
  if (!fd.valid()) return std::unexpected(Error::Errno(errno, "open", tmp));
  AtomicFile file(std::move(path), std::move(tmp), std::move(fd), std::move(options));
  file.owner_ = owner;
  return file;
}

AtomicFile::AtomicFile(std::string path, std::string tmp, UniqueFd fd, AtomicWriteOptions options)
    : path_(std::move(path)),
      tmp_(std::move(tmp)),
      fd_(std::move(fd)),
      options_(std::move(options)) {}

// Marks the source as done, otherwise its destructor would unlink the file that now belongs to
// this object.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)),
      tmp_(std::move(other.tmp_)),
      fd_(std::move(other.fd_)),
      options_(std::move(other.options_)),
      owner_(other.owner_),
      synced_(other.synced_),
      done_(std::exchange(other.done_, true)) {}

AtomicFile::~AtomicFile() {
  if (done_) return;
  fd_.Reset();
  const int saved = errno;
  ::unlink(tmp_.c_str());
  errno = saved;
}

// The caller builds st before the clean-up, so the unlink cannot change the error it reports.
Status AtomicFile::Fail(Status st) {
  if (!done_) {
    fd_.Reset();
    ::unlink(tmp_.c_str());
    done_ = true;
  }
  return st;
}

// write(2) may take only part of the data, so the loop goes on with the rest. An error leaves the
// temporary file to the destructor.
Status AtomicFile::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("write", tmp_);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

Status AtomicFile::Sync() {
  // The owner first: changing it clears the set-id bits a mode may carry.
  if (owner_ && ::fchown(fd_.get(), owner_->uid, owner_->gid) != 0) return Errno("chown", tmp_);
  if (!options_.applyUmask && ::fchmod(fd_.get(), options_.perm & 07777) != 0) {
    return Errno("chmod", tmp_);
  }
  // The time is set after the content, since a later write would move it, and before fsync, which
  // then covers it too.
  if (options_.modTime) {
    timespec times[2];
    times[0].tv_sec = 0;
    // The first slot is the access time; UTIME_NOW makes the kernel ignore its tv_sec.
    times[0].tv_nsec = UTIME_NOW;
    times[1] = ToTimespec(*options_.modTime);
    if (::futimens(fd_.get(), times) != 0) return Errno("chtimes", tmp_);
  }
  if (::fsync(fd_.get()) != 0) return Errno("sync", tmp_);
  synced_ = true;
  return OkStatus();
}

Status AtomicFile::Close() {
  if (fd_.Close() != 0) return Errno("close", tmp_);
  return OkStatus();
}

Status AtomicFile::Commit() {
  if (done_) return std::unexpected(Error::Errno(EBADF, "rename", tmp_ + " " + path_));
  // Sync works on the open descriptor, so a caller running the steps itself syncs before closing.
  if (!synced_) {
    if (auto st = Sync(); !st) return Fail(st);
  }
  if (fd_.valid()) {
    if (auto st = Close(); !st) return Fail(st);
  }
  // The content is on disk by now; renaming earlier could let a crash leave the target's name on
  // an incomplete file.
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
    return Fail(std::unexpected(Error::Errno(errno, "rename", tmp_ + " " + path_)));
  }
  // Set before the directory flush: the temporary name is gone, and a failing flush must not lead
  // to an unlink.
  done_ = true;
  Status synced = SyncDir(Dir(path_));
  if (!options_.reportDirSyncError) return OkStatus();
  return synced;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, AtomicWriteOptions options) {
  auto file = AtomicFile::Create(path, std::move(options));
  if (!file) return std::unexpected(file.error());
  // Returning here destroys file, which removes the temporary one.
  if (auto st = file->Write(data); !st) return st;
  return file->Commit();
}

std::string AtomicWriteTempName(std::string_view base) {
  char digits[kTempDigits + 1];
  // Zero padding gives exactly 16 digits, and the array's extra byte holds the terminator.
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(rnd::Uint64()));
  std::string name = ".";
  name += base;
  name += kTempInfix;
  name += digits;
  return name;
}

bool IsAtomicWriteTemp(std::string_view name) {
  // "." + a base of at least one character + the infix + the digits.
  if (name.size() < 2 + kTempInfix.size() + kTempDigits || name.front() != '.') return false;
  // Measured from the end, because the base may itself contain dots or the infix. The shortest
  // match has 29 characters: 2 + 11 + 16.
  const std::string_view digits = name.substr(name.size() - kTempDigits);
  const std::string_view infix =
      name.substr(name.size() - kTempDigits - kTempInfix.size(), kTempInfix.size());
  return infix == kTempInfix && digits.find_first_not_of("0123456789abcdef") == std::string::npos;
}

Status RemoveAtomicWriteTemps(Fs& fsys, const std::string& dir, bool recursive,
                              std::vector<std::string>* removed) {
  auto entries = fsys.ReadDir(dir);
  if (!entries) {
    if (entries.error().Is(ErrorKind::kNotExist)) return OkStatus();
    return std::unexpected(entries.error());
  }
  Status result = OkStatus();
  // Keeps the first failure while the loop carries on with the other entries.
  auto keep = [&result](Status st) {
    if (!st && result) result = std::move(st);
  };
  for (const FileInfo& entry : *entries) {
    const std::string path = Join(dir, entry.Name());
    // Directories are only descended into, never removed, even when their name has the temporary
    // form.
    if (entry.IsDir()) {
      if (recursive) keep(RemoveAtomicWriteTemps(fsys, path, true, removed));
      continue;
    }
    if (!IsAtomicWriteTemp(entry.Name())) continue;
    Status gone = fsys.RemoveAll(path);
    if (gone && removed != nullptr) removed->push_back(path);
    keep(std::move(gone));
  }
  return result;
}

Status SyncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Errno("open", dir);
  if (::fsync(fd.get()) != 0) return Errno("sync", dir);
  return OkStatus();
}

}  // namespace nuvra::fs
