#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fs/fs.h"

namespace nuvra::utils {

// Five replaceable file operations, so that code touching the host's files
// can be tested against another file system. An empty member means the
// operating system's own operation (see Safe).
struct OSAbstraction {
  // Information on path, following symbolic links.
  std::function<Result<fs::FileInfo>(const std::string& path)> OSStat{};
  // Removes a file or an empty directory; a missing path fails with an
  // error of kind kNotExist.
  std::function<Status(const std::string& path)> OSRemove{};
  // Creates the directory and its missing parents; an existing directory is
  // no error.
  std::function<Status(const std::string& path, fs::FileMode mode)> OSMkdirAll{};
  std::function<Result<std::string>(const std::string& path)> IoutilReadFile{};
  // Creates (with mode, before the umask) or truncates, then writes.
  std::function<Status(const std::string& path, std::string_view data, fs::FileMode mode)>
      IoutilWriteFile{};
};

// A copy of *set with every empty operation filled with the operating
// system's own; a null set gives the operating system's five.
OSAbstraction Safe(const OSAbstraction* set);

}  // namespace nuvra::utils
