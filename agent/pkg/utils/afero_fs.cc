#include "agent/pkg/utils/afero_fs.h"

#include <cerrno>

namespace nuvra::utils {

OSAbstraction& SetAferoFs(OSAbstraction& set, std::shared_ptr<fs::Fs> fsys) {
  set.OSStat = [fsys](const std::string& path) { return fsys->Stat(path); };
  // The layer removes whole trees; a single remove must keep refusing a
  // missing path and a directory that still has entries.
  set.OSRemove = [fsys](const std::string& path) -> Status {
    auto info = fsys->Lstat(path);
    if (!info) return std::unexpected(Error::Errno(ENOENT, "remove", path));
    if (info->IsDir()) {
      auto entries = fsys->ReadDir(path);
      if (!entries) return std::unexpected(entries.error());
      if (!entries->empty()) return std::unexpected(Error::Errno(ENOTEMPTY, "remove", path));
    }
    return fsys->RemoveAll(path);
  };
  set.OSMkdirAll = [fsys](const std::string& path, fs::FileMode mode) {
    return fsys->MkdirAll(path, mode);
  };
  set.IoutilReadFile = [fsys](const std::string& path) { return fsys->ReadFile(path); };
  set.IoutilWriteFile = [fsys](const std::string& path, std::string_view data, fs::FileMode mode) {
    return fsys->WriteFile(path, data, mode);
  };
  return set;
}

}  // namespace nuvra::utils
