#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "platform/fs/fs.h"

// Replacing a file in one step, so that a reader or a crash meets the old
// content or the new, never a part: the content goes to a new file beside
// the target, gets its mode (and modification time), is flushed to disk and
// renamed over the target, and the directory is flushed so that the rename
// itself survives a crash. Errors name the operation and path in Go's form
// ("write /d/.f.nuvra-tmp-…: no space left on device",
// "rename /d/.f.nuvra-tmp-… /d/f: …").
namespace nuvra::fs {

struct AtomicWriteOptions {
  // The new file's permission bits, set exactly (the umask does not narrow
  // them) unless applyUmask is set, when they are the creation mode.
  FileMode perm = 0600;
  bool applyUmask = false;
  // The modification time the new file gets; the current time when unset.
  std::optional<Time> modTime;
  // The temporary file's name in the target's directory, from the target's
  // base name; called again when the name is taken. Empty gives
  // AtomicWriteTempName(base).
  std::function<std::string(std::string_view base)> tempName;
  // A failing flush of the directory after the rename still leaves the
  // complete new file in place; some callers do not count it as a failure.
  bool reportDirSyncError = true;
  // Editing a host file: when the path names a file already (links
  // followed), that file is replaced where it lies and keeps its permission
  // bits and owner; perm then applies only to a new file.
  bool keepExisting = false;
};

// A file being written in place of another. The temporary file is removed
// when the object goes without a successful Commit.
class AtomicFile {
 public:
  // Creates the temporary file beside path ("open <tmp>: …" on failure).
  // The directory must exist.
  [[nodiscard]] static Result<AtomicFile> Create(std::string path, AtomicWriteOptions options = {});

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // The temporary file's descriptor, for writers that fill it themselves.
  int fd() const { return fd_.get(); }
  const std::string& Path() const { return path_; }
  const std::string& TempPath() const { return tmp_; }

  [[nodiscard]] Status Write(std::string_view data);
  // Sets the mode and times and flushes the content to disk.
  [[nodiscard]] Status Sync();
  // Closes the temporary file, reporting what close(2) reports.
  [[nodiscard]] Status Close();
  // Whatever of Sync and Close has not run yet, then the rename over the
  // target and the flush of the directory. On failure the target is as it
  // was and the temporary file is gone.
  [[nodiscard]] Status Commit();

 private:
  AtomicFile(std::string path, std::string tmp, UniqueFd fd, AtomicWriteOptions options);
  Status Fail(Status st);

  struct Owner {
    uid_t uid;
    gid_t gid;
  };

  std::string path_;
  std::string tmp_;
  UniqueFd fd_;
  AtomicWriteOptions options_;
  std::optional<Owner> owner_;  // the replaced file's, when kept
  bool synced_ = false;
  bool done_ = false;  // committed or removed
};

// The whole replacement for content held in memory.
[[nodiscard]] Status WriteFileAtomic(const std::string& path, std::string_view data,
                                     AtomicWriteOptions options = {});

// The name of a new temporary file for base: ".<base>.nuvra-tmp-<16 random
// lower-case hex digits>", a form no other program uses, so that the ones a
// crash leaves behind can be told from anything else in a directory.
std::string AtomicWriteTempName(std::string_view base);
// Whether name has that form.
bool IsAtomicWriteTemp(std::string_view name);
// Removes the temporary files of interrupted writes from dir (and, when
// recursive, from the directories below it; links are not followed),
// appending each removed path to removed. A missing dir is no error; a
// failure to list or remove is returned after the rest was done.
[[nodiscard]] Status RemoveAtomicWriteTemps(Fs& fsys, const std::string& dir, bool recursive,
                                            std::vector<std::string>* removed = nullptr);

// Flushes the directory itself to disk, which makes a rename or a creation
// in it durable ("open <dir>" or "sync <dir>" on failure).
[[nodiscard]] Status SyncDir(const std::string& dir);

}  // namespace nuvra::fs
