#include "platform/fs/replace_files.h"

#include <cerrno>
#include <set>

#include "base/format.h"
#include "platform/fs/path.h"

namespace nuvra::fs {
namespace {

// Beside the directory: the stage being filled, the complete set being
// moved in, and the emptied rest being removed.
struct Places {
  std::string dir, parent, stage, ready, done;
};

Places placesOf(const std::string& dir) {
  Places p;
  p.dir = Clean(dir);
  p.parent = Dir(p.dir);
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on the
  // chained operator+ in optimised builds.
  std::string hidden = ".";
  hidden += Base(p.dir);
  hidden += ".nuvra-";
  p.stage = Join(p.parent, hidden + "stage");
  p.ready = Join(p.parent, hidden + "ready");
  p.done = Join(p.parent, hidden + "done");
  return p;
}

// The list of names kept with a staged set: a mark for whether the set is
// the whole directory, then each name ended by a NUL byte, the one byte a
// file name cannot hold.
constexpr char kWhole = 'A';
constexpr char kSome = 'S';
constexpr const char* kNamesFile = "names";
constexpr const char* kFilesDir = "files";

std::string encodeNames(const std::map<std::string, SetFile>& files, bool whole) {
  std::string out(1, whole ? kWhole : kSome);
  for (const auto& [name, file] : files) {
    out += name;
    out.push_back('\0');
  }
  return out;
}

struct Names {
  bool whole = false;
  std::set<std::string> names;
};

Result<Names> decodeNames(std::string_view text, const std::string& path) {
  if (text.empty() || (text.front() != kWhole && text.front() != kSome) ||
      (text.size() > 1 && text.back() != '\0')) {
    return std::unexpected(Error("read " + path + ": not a list of file names"));
  }
  Names out;
  out.whole = text.front() == kWhole;
  text.remove_prefix(1);
  while (!text.empty()) {
    const size_t end = text.find('\0');
    const std::string_view name = text.substr(0, end);
    if (!IsPlainFileName(name)) {
      return std::unexpected(Error("read " + path + ": not a list of file names"));
    }
    out.names.emplace(name);
    text.remove_prefix(end + 1);
  }
  return out;
}

// Whether an entry is at path; a parent that is no directory holds none.
Result<bool> exists(Fs& fsys, const std::string& path) {
  auto info = fsys.Lstat(path);
  if (info) return true;
  if (info.error().Is(ErrorKind::kNotExist) || info.error().errnum() == ENOTDIR) return false;
  return std::unexpected(info.error());
}

Status removeIfThere(Fs& fsys, const std::string& path) {
  auto there = exists(fsys, path);
  if (!there) return std::unexpected(there.error());
  return *there ? fsys.RemoveAll(path) : OkStatus();
}

// Moves the complete set in: each file still in the ready directory is
// renamed over its target (the ones already moved by an earlier, cut
// short, run are gone from it), then what the set does not hold goes when
// it is the whole directory, and the ready directory is dropped.
Status rollForward(Fs& fsys, const Places& p) {
  const std::string namesPath = Join(p.ready, kNamesFile);
  auto text = fsys.ReadFile(namesPath);
  if (!text) return std::unexpected(text.error());
  auto list = decodeNames(*text, namesPath);
  if (!list) return std::unexpected(list.error());
  if (auto st = fsys.MkdirAll(p.dir, 0700); !st) return st;

  for (const std::string& name : list->names) {
    const std::string from = Join(Join(p.ready, kFilesDir), name);
    auto staged = exists(fsys, from);
    if (!staged) return std::unexpected(staged.error());
    if (!*staged) continue;
    const std::string to = Join(p.dir, name);
    // A directory in the way would refuse the rename of a file.
    if (auto info = fsys.Lstat(to); info && info->IsDir()) {
      if (auto st = fsys.RemoveAll(to); !st) return st;
    }
    if (auto st = fsys.Rename(from, to); !st) return st;
  }
  if (list->whole) {
    auto entries = fsys.ReadDir(p.dir);
    if (!entries) return std::unexpected(entries.error());
    for (const FileInfo& entry : *entries) {
      if (list->names.contains(entry.Name())) continue;
      if (auto st = fsys.RemoveAll(Join(p.dir, entry.Name())); !st) return st;
    }
  }
  if (auto st = fsys.SyncDir(p.dir); !st) return st;
  // Out of the way first, so that a ready directory is never found half
  // removed.
  if (auto st = fsys.Rename(p.ready, p.done); !st) return st;
  return fsys.RemoveAll(p.done);
}

// Writes the set and its names into a new stage, each on disk, and makes
// the stage the ready set.
Status stage(Fs& fsys, const Places& p, const std::map<std::string, SetFile>& files, bool whole) {
  const std::string staged = Join(p.stage, kFilesDir);
  if (auto st = fsys.Mkdir(p.stage, 0700); !st) return st;
  if (auto st = fsys.Mkdir(staged, 0700); !st) return st;
  const WriteOptions fresh{.exclusive = true, .sync = true};
  for (const auto& [name, file] : files) {
    const std::string path = Join(staged, name);
    if (auto st = fsys.WriteFile(path, file.Content, file.Mode, fresh); !st) return st;
    // Exactly the mode asked for, whatever the umask took away.
    if (auto st = fsys.Chmod(path, file.Mode); !st) return st;
  }
  if (auto st = fsys.WriteFile(Join(p.stage, kNamesFile), encodeNames(files, whole), 0600, fresh);
      !st) {
    return st;
  }
  if (auto st = fsys.SyncDir(staged); !st) return st;
  if (auto st = fsys.SyncDir(p.stage); !st) return st;
  return fsys.Rename(p.stage, p.ready);
}

}  // namespace

Status FinishReplaceFiles(Fs& fsys, const std::string& dir) {
  const Places p = placesOf(dir);
  if (auto st = removeIfThere(fsys, p.done); !st) return st;
  auto ready = exists(fsys, p.ready);
  if (!ready) return std::unexpected(ready.error());
  if (*ready) {
    if (auto st = rollForward(fsys, p); !st) return st;
  }
  return removeIfThere(fsys, p.stage);
}

Status ReplaceFiles(Fs& fsys, const std::string& dir, const std::map<std::string, SetFile>& files,
                    const ReplaceOptions& options) {
  for (const auto& [name, file] : files) {
    if (!IsPlainFileName(name)) {
      return std::unexpected(
          Error("refusing " + Quote(name) + " in " + dir + ": not a plain file name"));
    }
  }
  if (auto st = FinishReplaceFiles(fsys, dir); !st) return st;
  const Places p = placesOf(dir);
  if (auto st = fsys.MkdirAll(p.dir, options.DirMode); !st) return st;
  if (auto st = stage(fsys, p, files, options.RemoveOthers); !st) {
    // Nothing has changed yet; a stage that cannot be removed now goes
    // with the next replacement.
    (void)fsys.RemoveAll(p.stage);
    return st;
  }
  if (auto st = fsys.SyncDir(p.parent); !st) return st;
  return rollForward(fsys, p);
}

}  // namespace nuvra::fs
