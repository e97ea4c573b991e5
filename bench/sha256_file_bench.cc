// Hashes a 1 GiB file with the agent's file digest and with sha256sum, and
// prints both times and their ratio. The file is made in a temporary
// directory and removed at the end.
//
//   bench_sha256_file [size in MiB, default 1024] [rounds, default 3]

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/pkg/utils/digest.h"
#include "testing/testutil/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool MakeFile(const std::string& path, size_t mib) {
  std::vector<char> block(1 << 20);
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (auto& c : block) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (size_t i = 0; i < mib && ok; ++i) {
    block[0] = static_cast<char>(i);  // no two blocks alike
    ok = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
  }
  return ::close(fd) == 0 && ok;
}

std::string Run(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (!f) return out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  return out.substr(0, out.find(' '));
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const nuvra::testutil::TempDir tmp("nuvra-bench");
  const std::string dir = tmp.path();
  const std::string path = dir + "/data";
  if (!MakeFile(path, mib)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }

  // One unmeasured pass of each, so both read from the page cache.
  const std::string want = Run("sha256sum " + path);
  const nuvra::utils::FileDigest first = nuvra::utils::Sha256SumFile(path);
  bool ok = !first.Err && first.Sum == want;

  double ours = 1e99, tool = 1e99;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    nuvra::utils::FileDigest d = nuvra::utils::Sha256SumFile(path);
    auto t1 = Clock::now();
    std::string sum = Run("sha256sum " + path);
    auto t2 = Clock::now();
    ok = ok && d.Sum == want && sum == want;
    ours = std::min(ours, Seconds(t1 - t0));
    tool = std::min(tool, Seconds(t2 - t1));
  }
  ::unlink(path.c_str());

  const double mb = static_cast<double>(mib) * 1.048576;
  std::printf("file size:         %zu MiB\n", mib);
  std::printf("Sha256SumFile:     %.3f s (%.0f MB/s)\n", ours, mb / ours);
  std::printf("sha256sum:         %.3f s (%.0f MB/s)\n", tool, mb / tool);
  std::printf("ratio (sha256sum time / Sha256SumFile time): %.2f\n", tool / ours);
  if (!ok) {
    std::printf("DIGESTS DISAGREE\n");
    return 1;
  }
  return 0;
}
