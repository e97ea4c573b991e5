#include "agent/pkg/utils/os_abstraction.h"

#include <unistd.h>

#include <cerrno>
#include <memory>

namespace nuvra::utils {

namespace {

fs::Fs& Os() {
  static const std::shared_ptr<fs::Fs> os = fs::NewOsFs();
  return *os;
}

// os.Remove: a file, else an empty directory. The unlink failure is the one
// reported unless the path turned out to be a directory.
Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return OkStatus();
  int err = errno;
  if (::rmdir(path.c_str()) == 0) return OkStatus();
  if (errno != ENOTDIR) err = errno;
  return std::unexpected(Error::Errno(err, "remove", path));
}

}  // namespace

OSAbstraction Safe(const OSAbstraction* set) {
  OSAbstraction out = set ? *set : OSAbstraction{};
  if (!out.OSStat) out.OSStat = [](const std::string& p) { return Os().Stat(p); };
  if (!out.OSRemove) out.OSRemove = Remove;
  if (!out.OSMkdirAll) {
    out.OSMkdirAll = [](const std::string& p, fs::FileMode m) { return Os().MkdirAll(p, m); };
  }
  if (!out.IoutilReadFile)
    out.IoutilReadFile = [](const std::string& p) { return Os().ReadFile(p); };
  if (!out.IoutilWriteFile) {
    out.IoutilWriteFile = [](const std::string& p, std::string_view d, fs::FileMode m) {
      return Os().WriteFile(p, d, m);
    };
  }
  return out;
}

}  // namespace nuvra::utils
