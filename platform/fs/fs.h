#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

// The file-system layer: one interface with an operating-system and an
// in-memory implementation, so that code which writes or reads trees of files
// (the template set, host files) can run against either.
namespace nuvra::fs {

// File modes in Go's layout: permission bits in the low nine bits, the type
// in the high bits.
using FileMode = uint32_t;
inline constexpr FileMode kModeDir = 1u << 31;
inline constexpr FileMode kModeSymlink = 1u << 27;
inline constexpr FileMode kModeType =
    kModeDir | kModeSymlink | (1u << 26) | (1u << 25) | (1u << 24) | (1u << 21) | (1u << 19);
inline constexpr FileMode kModePerm = 0777;

using Time = std::chrono::system_clock::time_point;

// What a file-system entry reports about itself.
class FileInfo {
 public:
  FileInfo() = default;
  FileInfo(std::string name, int64_t size, FileMode mode, Time modTime)
      : name_(std::move(name)), size_(size), mode_(mode), mod_time_(modTime) {}

  // The base name.
  const std::string& Name() const { return name_; }
  int64_t Size() const { return size_; }
  FileMode Mode() const { return mode_; }
  Time ModTime() const { return mod_time_; }
  bool IsDir() const { return (mode_ & kModeDir) != 0; }
  bool IsRegular() const { return (mode_ & kModeType) == 0; }

 private:
  std::string name_;
  int64_t size_ = 0;
  FileMode mode_ = 0;
  Time mod_time_{};
};

// Called for each entry of a walk with its path (the root joined with the
// names below it) and its information.
using WalkFunc = std::function<Status(const std::string& path, const FileInfo& info)>;

// How WriteFile treats the file.
struct WriteOptions {
  // Only creates the file: an existing entry fails with kind kExist.
  bool exclusive = false;
  // Flushes the content to disk before returning.
  bool sync = false;
};

// A file system. Errors name the operation and the path in Go's form
// ("open /x: no such file or directory") and carry ErrorKind::kNotExist or
// kExist where that applies.
class Fs {
 public:
  virtual ~Fs() = default;

  // Creates the file with perm (before the umask on the operating system) or
  // truncates an existing one, then writes data. A directory at the path is
  // an error.
  [[nodiscard]] virtual Status WriteFile(std::string_view path, std::string_view data,
                                         FileMode perm, const WriteOptions& options) = 0;
  [[nodiscard]] Status WriteFile(std::string_view path, std::string_view data, FileMode perm) {
    return WriteFile(path, data, perm, WriteOptions{});
  }
  // Creates one directory; its parent must exist. An existing entry is an
  // error of kind kExist.
  [[nodiscard]] virtual Status Mkdir(std::string_view path, FileMode perm) = 0;
  // Removes the path and everything below it; a missing path is no error.
  [[nodiscard]] virtual Status RemoveAll(std::string_view path) = 0;
  // Sets the permission bits.
  [[nodiscard]] virtual Status Chmod(std::string_view path, FileMode mode) = 0;
  // Information on the entry at path, following symbolic links.
  [[nodiscard]] virtual Result<FileInfo> Stat(std::string_view path) = 0;
  // Information on the entry itself; a symbolic link is not followed.
  [[nodiscard]] virtual Result<FileInfo> Lstat(std::string_view path) = 0;
  // The whole content of a regular file.
  [[nodiscard]] virtual Result<std::string> ReadFile(std::string_view path) = 0;
  // ReadFile for content that must stay below a size: more than limit bytes
  // fail with "read <path>: file too large" (errno EFBIG) without reading
  // further, so a device such as /dev/zero cannot exhaust memory.
  [[nodiscard]] virtual Result<std::string> ReadFileAtMost(std::string_view path, size_t limit);
  // The entries of a directory sorted by name in byte order, each as Lstat
  // reports it.
  [[nodiscard]] virtual Result<std::vector<FileInfo>> ReadDir(std::string_view path) = 0;
  // Gives the entry at from the name to in one step, replacing a file there
  // (or an empty directory, when from is a directory). A file system that
  // cannot fails with "rename <from> <to>: function not implemented".
  [[nodiscard]] virtual Status Rename(std::string_view from, std::string_view to);
  // Makes the changes to a directory's entries (creations, renames,
  // removals) survive a crash of the machine; a file system that keeps
  // nothing across a crash only checks that the directory exists.
  [[nodiscard]] virtual Status SyncDir(std::string_view dir);

  // Whether anything exists at path. Only a missing entry answers false;
  // other failures are returned.
  [[nodiscard]] Result<bool> Exists(std::string_view path);
  // Whether path is a directory; a missing entry is an error.
  [[nodiscard]] Result<bool> IsDir(std::string_view path);
  // Creates the directory and any missing parents with perm; an existing
  // directory is no error.
  [[nodiscard]] Status MkdirAll(std::string_view path, FileMode perm);
  // Visits root and everything below it depth first, the entries of each
  // directory in byte order of their names. The first error of the file
  // system or of fn ends the walk and is returned.
  [[nodiscard]] Status Walk(std::string_view root, const WalkFunc& fn);

 private:
  Status walk(const std::string& path, const FileInfo& info, const WalkFunc& fn);
};

// The operating system's file system. Relative paths are taken against the
// process's working directory.
std::shared_ptr<Fs> NewOsFs();
// The same, one instance for the whole process.
Fs& Os();

// An in-memory file system with absolute "/"-separated paths; a relative
// path is taken against "/". Only the root exists at first. Modification
// times come from clock's wall time (the system's when null); the clock
// must outlive the file system.
std::shared_ptr<Fs> NewMemFs(const Clock* clock = nullptr);

}  // namespace nuvra::fs
