// Start-up cost of the executable next to the cheapest program there is:
// `nuvra version` and `nuvra validate` on the built-in defaults against
// /bin/true, run in turn (true, version, validate, true, ...) so that the
// machine's load falls on every side alike. Prints the wall time of each
// side and the ratio of each run's time to that of the /bin/true run of its
// round, each as min, median and max.
//
// validate keeps the node's identifier under /var/lib; the runs see an
// empty tmpfs there, in a private mount namespace, so the host is left as
// it was (hence root; without it the runs would write to the host, and the
// benchmark refuses).
//
// Given several executables (say, builds before and after a change), each
// takes its turn in every round.
//
//   bench_startup [runs, default 200] [nuvra executable ..., default the build's]

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Side {
  std::string name;
  std::vector<std::string> argv;
  std::vector<double> ms;
};

// Wall time of one run with its output thrown away; exits on a failure to
// start, since a benchmark of a program that does not run means nothing.
double runOnce(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  const auto start = Clock::now();
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  int status = 0;
  if (rc == 0) ::waitpid(pid, &status, 0);
  const auto end = Clock::now();
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0 || !WIFEXITED(status)) {
    std::fprintf(stderr, "%s did not run to its end\n", args[0]);
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(end - start).count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  std::vector<std::string> executables;
  for (int i = 2; i < argc; ++i) executables.emplace_back(argv[i]);
  if (executables.empty()) executables.emplace_back(NUVRA_EXECUTABLE);

  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") != 0) {
    std::perror("private /var/lib (run as root)");
    return 1;
  }

  std::vector<Side> sides = {{"/bin/true", {"/bin/true"}, {}}};
  for (size_t i = 0; i < executables.size(); ++i) {
    const std::string tag = executables.size() > 1 ? " #" + std::to_string(i + 1) : "";
    sides.push_back({"nuvra version" + tag, {executables[i], "version"}, {}});
    sides.push_back({"nuvra validate" + tag, {executables[i], "validate"}, {}});
  }
  // One untimed round fills the page cache for every side.
  for (auto& s : sides) runOnce(s.argv);
  for (int i = 0; i < runs; ++i)
    for (auto& s : sides) s.ms.push_back(runOnce(s.argv));

  std::printf(
      "%d runs of each, in turn; the ratio is each run's time over that of the\n"
      "/bin/true run of its round\n",
      runs);
  for (size_t i = 0; executables.size() > 1 && i < executables.size(); ++i)
    std::printf("#%zu: %s\n", i + 1, executables[i].c_str());
  std::printf("%-19s %9s %9s %9s   %6s %6s %6s\n", "", "min ms", "median", "max", "ratio", "median",
              "max");
  for (const auto& s : sides) {
    std::vector<double> ratio;
    for (int i = 0; i < runs; ++i) ratio.push_back(s.ms[i] / sides[0].ms[i]);
    std::printf("%-19s %9.3f %9.3f %9.3f   %6.2f %6.2f %6.2f\n", s.name.c_str(),
                percentile(s.ms, 0), percentile(s.ms, 0.5), percentile(s.ms, 1),
                percentile(ratio, 0), percentile(ratio, 0.5), percentile(ratio, 1));
  }
  return 0;
}
