#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "agent/pkg/utils/os_abstraction.h"
#include "base/error.h"
#include "platform/fs/fs.h"

namespace nuvra::utils {

// Writes are not atomic: the file is created or truncated in place, and a
// mode applies only to a file that is created (reduced by the umask).

// Makes the parent directory (0755, with ancestors), then creates or
// truncates path and writes data.
[[nodiscard]] Status WriteFile(const std::string& path, std::string_view data, fs::FileMode mode);
// The same through a replaceable set of file operations (null: the
// operating system's).
[[nodiscard]] Status MkdirAllWriteFile(const OSAbstraction* set, const std::string& path,
                                       std::string_view data, fs::FileMode mode);
// Whether path can be looked up and reports a size above 0.
bool FileExistsAndNotEmpty(const OSAbstraction* set, const std::string& path);

// Moves a file. When the rename fails because from and to lie on different
// file systems, the content is copied to a temporary file beside to (with
// from's permission bits), renamed over to, and from is removed; the old
// to is never lost to a failed copy. Directories are refused.
[[nodiscard]] Status RenameFile(const std::string& from, const std::string& to);

// Bytes copied, also when the copy failed part-way.
struct [[nodiscard]] Copied {
  int64_t Bytes = 0;
  std::optional<Error> Err{};
};
// Copies one regular file (links followed) into to, created with mode or
// truncated.
Copied CopyFile(const std::string& from, const std::string& to, fs::FileMode mode);
// Copies a stream to its end into path, created with mode or truncated; the
// parent directory must exist.
Copied CopyReaderToFile(std::istream& source, const std::string& path, fs::FileMode mode);

// Every file below dir (see util::ListDir) read whole, keyed by its path
// relative to dir. A missing dir gives an empty map.
[[nodiscard]] Result<std::map<std::string, std::string>> ReadDirToMap(const std::string& dir);
// Writes each entry as dir/name (created with mode or truncated), so that
// what ReadDirToMap gives writes back. Directories are not made: a name with
// "/" needs its directory to exist. An empty or absolute name, a "." or ".."
// segment or a NUL byte is refused before anything is written, so that
// content from outside can only ever land inside dir.
[[nodiscard]] Status SaveMapToDir(const std::string& dir,
                                  const std::map<std::string, std::string>& files,
                                  fs::FileMode mode);
// Removes everything inside dir and keeps dir itself. A missing dir, or a
// path that is not a directory, is left alone without error. Links inside
// are removed, never followed.
[[nodiscard]] Status CleanupDir(const std::string& dir);

// Usage of the file system that holds a path.
struct DiskUsage {
  std::string Path;  // the path actually measured
  uint64_t Total = 0;
  uint64_t Free = 0;  // available to unprivileged users
  uint64_t Used = 0;
  double UsedPercent = 0;
  uint64_t InodesTotal = 0;
  uint64_t InodesUsed = 0;
  uint64_t InodesFree = 0;
  double InodesUsedPercent = 0;
};
// A path that does not exist yet is measured at its nearest existing
// ancestor.
[[nodiscard]] Result<DiskUsage> GetDiskUsage(const std::string& path);

}  // namespace nuvra::utils
