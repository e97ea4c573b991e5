// Writes to an FSLocalStore from a process of its own, for the tests that
// kill or limit a writer. The test binary runs the cloud store fakes'
// server threads, and a forked copy of a threaded (ASan) process may hang
// in the allocator, so the tests start this program instead of forking.
//
//   fs_local_store_writer limited DIR KEY SIZE
//     puts SIZE bytes under a 4 KiB file size limit; exit 0 when the put
//     fails with "file too large".
//   fs_local_store_writer loop DIR FIRST_VERSION KEY...
//     puts writer::Content(key, v) for v = FIRST_VERSION, ... for ever,
//     reporting each put on file descriptor 3; exit 3 when a put fails,
//     4 when the report cannot be written.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/pkg/object-store/fs_local_store.h"
#include "common/pkg/object-store/fs_local_store_writer.h"

namespace {

using nuvra::object_store::FSLocalStore;
using nuvra::object_store::Time;
namespace writer = nuvra::object_store::writer;

const Time kTime = Time(std::chrono::seconds(1'797'321'909));

int Limited(const std::string& dir, const std::string& key, size_t size) {
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit lim{4096, 4096};
  if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 5;
  FSLocalStore store(dir);
  auto st = store.PutObject(key, std::string(size, 'n'), kTime);
  if (st) return 1;
  if (st.error().text().find("file too large") == std::string::npos) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return 2;
  }
  return 0;
}

int Loop(const std::string& dir, int first, const std::vector<std::string>& keys) {
  FSLocalStore store(dir);
  for (int v = first;; ++v) {
    for (size_t k = 0; k < keys.size(); ++k) {
      std::string content = writer::Content(keys[k], v);
      writer::Progress b{'B', static_cast<int>(k), v};
      if (::write(writer::kProgressFd, &b, sizeof b) != sizeof b) return 4;
      if (auto st = store.PutObject(keys[k], std::move(content), kTime + std::chrono::seconds(v));
          !st) {
        std::fprintf(stderr, "%s\n", st.error().text().c_str());
        return 3;
      }
      writer::Progress d{'D', static_cast<int>(k), v};
      if (::write(writer::kProgressFd, &d, sizeof d) != sizeof d) return 4;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "limited") {
    return Limited(args[1], args[2], std::stoul(args[3]));
  }
  if (args.size() >= 4 && args[0] == "loop") {
    return Loop(args[1], std::stoi(args[2]), {args.begin() + 3, args.end()});
  }
  std::fprintf(stderr, "usage: %s limited DIR KEY SIZE | loop DIR FIRST_VERSION KEY...\n", argv[0]);
  return 64;
}
