#pragma once

#include <string>

namespace nuvra::version {

// Which build of the executable is running. The six stamps are fixed when
// the executable is built; the toolchain fields name the compiler that
// built it.
struct Info {
  std::string Version;
  std::string BuildNumber;
  std::string BuildDate;
  std::string GitCommit;
  std::string GitBranch;
  std::string GitTreeState;
  std::string GoVersion;  // the compiler's version, e.g. "12.2.0"
  std::string Compiler;   // its short name, e.g. "gcc"
  std::string Platform;   // "linux/amd64"

  // Nine "key: value" lines joined by line feeds, without a final one.
  std::string String() const;
};

// The stamps, each replaced by its default when the build left it empty
// ("0.0.0", "manual", "1970-01-01T00:00:00Z"; the git stamps stay empty).
Info Get();

}  // namespace nuvra::version
