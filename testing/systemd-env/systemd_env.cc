#include "testing/systemd-env/systemd_env.h"

#include <dlfcn.h>
#include <glob.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nuvra::testing_systemd {
namespace {

// int load_env_file(FILE *f, const char *fname, char ***ret): a NULL f makes
// it open fname; ret receives a NULL-terminated list of "NAME=value".
using LoadEnvFile = int (*)(FILE*, const char*, char***);

// systemd's private library is versioned by its release; the installed one
// is found by its name.
Result<LoadEnvFile> loader() {
  static void* handle = nullptr;
  static std::string failure;
  if (handle == nullptr && failure.empty()) {
    glob_t g{};
    const char* patterns[] = {
        "/usr/lib/*/systemd/libsystemd-shared-*.so", "/lib/*/systemd/libsystemd-shared-*.so",
        "/usr/lib/systemd/libsystemd-shared-*.so", "/lib/systemd/libsystemd-shared-*.so"};
    for (const char* pattern : patterns) {
      if (::glob(pattern, 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
        handle = ::dlopen(g.gl_pathv[0], RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) failure = ::dlerror();
        ::globfree(&g);
        break;
      }
      ::globfree(&g);
    }
    if (handle == nullptr && failure.empty()) {
      failure = "systemd's shared library (libsystemd-shared-*.so) is not installed";
    }
  }
  if (handle == nullptr) return std::unexpected(Error(failure));
  void* fn = ::dlsym(handle, "load_env_file");
  if (fn == nullptr) return std::unexpected(Error("load_env_file not found in systemd's library"));
  return reinterpret_cast<LoadEnvFile>(fn);
}

}  // namespace

Result<std::map<std::string, std::string>> LoadEnvironmentFile(const std::string& path) {
  auto load = loader();
  if (!load) return std::unexpected(load.error());
  char** list = nullptr;
  const int r = (*load)(nullptr, path.c_str(), &list);
  if (r < 0) {
    return std::unexpected(
        Error("systemd cannot read " + path + ": " + std::string(std::strerror(-r))));
  }
  std::map<std::string, std::string> out;
  for (char** p = list; p != nullptr && *p != nullptr; ++p) {
    const std::string entry(*p);
    const size_t eq = entry.find('=');
    out[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    std::free(*p);
  }
  std::free(list);
  return out;
}

}  // namespace nuvra::testing_systemd
