#include "agent/pkg/exe/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/fd.h"
#include "base/format.h"

extern char** environ;

namespace nuvra::exe {

namespace {

using MonotonicTime = Clock::MonotonicTime;

// How long the outputs are still read after the child has ended (or was
// killed). Data the child itself wrote is already in the pipe by then; only
// processes it left behind can still be writing, and they must not keep the
// caller waiting.
constexpr auto kPipeGrace = std::chrono::milliseconds(100);

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

// X_OK for the effective ids, as the shell's lookup does; directories are
// never programs.
bool IsExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// Go's exec.LookPath: names with a "/" are used as they are; others are
// searched on PATH, where an empty entry means the current directory, and a
// program found only through a relative entry is refused.
Result<std::string> LookPath(const std::string& file) {
  if (file.find('/') != std::string::npos) return file;
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  while (!path.empty() || env != nullptr) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    std::string candidate(dir.empty() ? std::string_view(".") : dir);
    candidate += '/';
    candidate += file;
    if (IsExecutable(candidate)) {
      if (candidate[0] != '/') {
        return std::unexpected(Error(
            Sprintf("exec: %q: cannot run executable found relative to current directory", file)));
      }
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return std::unexpected(
      Error(Sprintf("exec: %q: executable file not found in $PATH", file), ErrorKind::kNotExist));
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    case SIGSTKFLT:
      return "stack fault";
    case SIGCHLD:
      return "child exited";
    case SIGCONT:
      return "continued";
    case SIGSTOP:
      return "stopped (signal)";
    case SIGTSTP:
      return "stopped";
    case SIGTTIN:
      return "stopped (tty input)";
    case SIGTTOU:
      return "stopped (tty output)";
    case SIGURG:
      return "urgent I/O condition";
    case SIGXCPU:
      return "CPU time limit exceeded";
    case SIGXFSZ:
      return "file size limit exceeded";
    case SIGVTALRM:
      return "virtual timer expired";
    case SIGPROF:
      return "profiling timer expired";
    case SIGWINCH:
      return "window changed";
    case SIGIO:
      return "I/O possible";
    case SIGPWR:
      return "power failure";
    case SIGSYS:
      return "bad system call";
    default:
      return "signal " + std::to_string(sig);
  }
}

Status StatusOf(int wstatus) {
  if (WIFEXITED(wstatus)) {
    if (WEXITSTATUS(wstatus) == 0) return {};
    return std::unexpected(Error("exit status " + std::to_string(WEXITSTATUS(wstatus))));
  }
  if (WIFSIGNALED(wstatus)) {
    std::string text = "signal: " + SignalName(WTERMSIG(wstatus));
    if (WCOREDUMP(wstatus)) text += " (core dumped)";
    return std::unexpected(Error(std::move(text)));
  }
  return std::unexpected(Error("exit status " + std::to_string(wstatus)));
}

// Milliseconds for poll until t, rounded up so that poll never wakes just
// before the deadline; -1 without a deadline.
int PollTimeout(std::optional<MonotonicTime> t) {
  if (!t) return -1;
  auto now = SystemClock().MonotonicNow();
  if (now >= *t) return 0;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*t - now).count();
  return left > 60'000 ? 60'000 : static_cast<int>(left);
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // our own stream is gone; the capture still holds everything
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads what is there from one output pipe; closes it at its end.
void Drain(UniqueFd& fd, std::string& sink, int copyTo) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      sink.append(buf, static_cast<size_t>(n));
      if (copyTo >= 0) WriteAll(copyTo, std::string_view(buf, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    fd.Close();  // end of stream or a read failure: nothing more will come
    return;
  }
}

// Feeds the standard input; closes our end when all is written or the
// child stopped reading.
void Feed(UniqueFd& fd, std::string_view& rest) {
  while (!rest.empty()) {
    ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      rest.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    break;
  }
  fd.Close();
}

// A pseudo-terminal in raw mode without echo: the terminal end for the
// child's standard input, the master end for typing into it.
struct Terminal {
  UniqueFd master;
  UniqueFd child;
};

Result<Terminal> OpenTerminal() {
  Terminal t;
  t.master = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!t.master.valid()) return std::unexpected(Error::Errno(errno, "posix_openpt"));
  if (::grantpt(t.master.get()) != 0 || ::unlockpt(t.master.get()) != 0) {
    return std::unexpected(Error::Errno(errno, "unlockpt"));
  }
  char name[128];
  if (::ptsname_r(t.master.get(), name, sizeof name) != 0) {
    return std::unexpected(Error::Errno(errno, "ptsname"));
  }
  t.child = UniqueFd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!t.child.valid()) return std::unexpected(Error::Errno(errno, "open", name));
  // Raw: every byte reaches the program as written (no line editing, no
  // signal characters), and nothing typed is echoed back.
  struct termios mode {};
  if (::tcgetattr(t.child.get(), &mode) != 0)
    return std::unexpected(Error::Errno(errno, "tcgetattr"));
  ::cfmakeraw(&mode);
  if (::tcsetattr(t.child.get(), TCSANOW, &mode) != 0) {
    return std::unexpected(Error::Errno(errno, "tcsetattr"));
  }
  return t;
}

// Types what the terminal takes of rest and drops what the child wrote to
// it; closes the master end once no process holds the terminal end.
void FeedTerminal(UniqueFd& fd, std::string_view& rest) {
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // full for now, or the child let go of it (read below tells)
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    fd.Close();
    return;
  }
}

}  // namespace

Status RunProcess(Process& p) {
  if (p.Args.empty()) return std::unexpected(Error("exec: no command"));
  if (p.Deadline && SystemClock().MonotonicNow() >= *p.Deadline) {
    return std::unexpected(Error("context deadline exceeded", ErrorKind::kTimeout));
  }
  Result<std::string> path = LookPath(p.Args[0]);
  if (!path) return std::unexpected(path.error());
  // The kernel takes C strings: a NUL byte would silently cut an argument
  // (or the directory) short and change what the program acts on.
  auto hasNul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (hasNul(p.Dir) || std::any_of(p.Args.begin(), p.Args.end(), hasNul)) {
    return std::unexpected(Error::Errno(EINVAL, "fork/exec", *path));
  }

  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return std::unexpected(Error::Errno(errno, "pipe"));
  UniqueFd outR(outPipe[0]), outW(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return std::unexpected(Error::Errno(errno, "pipe"));
  UniqueFd errR(errPipe[0]), errW(errPipe[1]);
  // A socket rather than a pipe, so that a child that ends without reading
  // cannot raise SIGPIPE in this process (send with MSG_NOSIGNAL).
  UniqueFd inW, inR, term;
  if (p.StdinTerminal) {
    auto t = OpenTerminal();
    if (!t) return std::unexpected(t.error());
    term = std::move(t->master);
    inR = std::move(t->child);
  } else if (!p.Stdin.empty()) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      return std::unexpected(Error::Errno(errno, "socketpair"));
    }
    inW = UniqueFd(sv[0]);
    inR = UniqueFd(sv[1]);
    ::shutdown(inR.get(), SHUT_WR);
  }

  FileActions fa;
  if (inR.valid()) {
    posix_spawn_file_actions_adddup2(&fa.fa, inR.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&fa.fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa.fa, outW.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa.fa, errW.get(), STDERR_FILENO);
  if (!p.Dir.empty()) posix_spawn_file_actions_addchdir_np(&fa.fa, p.Dir.c_str());
  // Only the three streams pass: libraries we use (the HTTP client's kept
  // connections, the HTTP server's accepted sockets) open descriptors
  // without close-on-exec, and a program must never inherit them.
  posix_spawn_file_actions_addclosefrom_np(&fa.fa, STDERR_FILENO + 1);

  // Its own process group, so that a deadline can end the child together
  // with everything it started; default signal handling and an empty mask,
  // whatever this process changed for itself.
  SpawnAttr attr;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&attr.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr.attr, 0);
  posix_spawnattr_setsigmask(&attr.attr, &none);
  posix_spawnattr_setsigdefault(&attr.attr, &all);

  std::vector<char*> argv;
  argv.reserve(p.Args.size() + 1);
  for (auto& a : p.Args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), &fa.fa, &attr.attr, argv.data(), environ);
  if (rc != 0) {
    struct stat st;
    if (!p.Dir.empty() && ::stat(p.Dir.c_str(), &st) != 0) {
      return std::unexpected(Error::Errno(errno, "chdir", p.Dir));
    }
    if (!p.Dir.empty() && !S_ISDIR(st.st_mode)) {
      return std::unexpected(Error::Errno(ENOTDIR, "chdir", p.Dir));
    }
    return std::unexpected(Error::Errno(rc, "fork/exec", *path));
  }
  outW.Close();
  errW.Close();
  inR.Close();
  for (const UniqueFd* fd : {&outR, &errR, &inW, &term}) {
    if (fd->valid()) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  }

  // A pidfd turns the child's end into a poll event, so its end is seen
  // even while something it left behind keeps the pipes open.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  std::string_view stdinRest = p.Stdin;
  std::string_view typedRest = p.StdinTerminal ? std::string_view(p.Stdin) : std::string_view();
  if (term.valid()) FeedTerminal(term, typedRest);
  const int copyOut = p.CopyStreams ? STDOUT_FILENO : -1;
  const int copyErr = p.CopyStreams ? STDERR_FILENO : -1;

  bool exited = false;
  int wstatus = 0;
  int waitErr = 0;
  for (;;) {
    pollfd fds[5];
    int n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1, termIdx = -1, pidIdx = -1;
    if (outR.valid()) fds[outIdx = n++] = {outR.get(), POLLIN, 0};
    if (errR.valid()) fds[errIdx = n++] = {errR.get(), POLLIN, 0};
    if (inW.valid()) fds[inIdx = n++] = {inW.get(), POLLOUT, 0};
    if (term.valid()) {
      fds[termIdx = n++] = {term.get(),
                            static_cast<short>(POLLIN | (typedRest.empty() ? 0 : POLLOUT)), 0};
    }
    if (pidfd.valid()) fds[pidIdx = n++] = {pidfd.get(), POLLIN, 0};
    int timeout = PollTimeout(p.Deadline);
    // Without a pidfd, look for the child's end every 50 ms.
    if (!pidfd.valid() && (timeout < 0 || timeout > 50)) timeout = 50;

    int ready = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      if (outIdx >= 0 && fds[outIdx].revents) Drain(outR, p.Stdout, copyOut);
      if (errIdx >= 0 && fds[errIdx].revents) Drain(errR, p.Stderr, copyErr);
      if (inIdx >= 0 && fds[inIdx].revents) Feed(inW, stdinRest);
      if (termIdx >= 0 && fds[termIdx].revents) FeedTerminal(term, typedRest);
    }
    pid_t w = ::waitpid(pid, &wstatus, WNOHANG);
    if (w == pid) {
      exited = true;
      break;
    }
    if (w < 0 && errno != EINTR) {
      // Someone else reaped it (SIGCHLD ignored): it has ended, how is lost.
      waitErr = errno;
      exited = true;
      break;
    }
    if (p.Deadline && SystemClock().MonotonicNow() >= *p.Deadline) break;
  }

  if (!exited) {
    // The child is not reaped yet, so its pid still names its group. The
    // child itself is killed on its own as well, in case it left the group.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
  }
  inW.Close();
  term.Close();

  const auto graceEnd = SystemClock().MonotonicNow() + kPipeGrace;
  while (outR.valid() || errR.valid()) {
    pollfd fds[2];
    int n = 0;
    int outIdx = -1, errIdx = -1;
    if (outR.valid()) fds[outIdx = n++] = {outR.get(), POLLIN, 0};
    if (errR.valid()) fds[errIdx = n++] = {errR.get(), POLLIN, 0};
    int ready = ::poll(fds, static_cast<nfds_t>(n), PollTimeout(graceEnd));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    if (outIdx >= 0 && fds[outIdx].revents) Drain(outR, p.Stdout, copyOut);
    if (errIdx >= 0 && fds[errIdx].revents) Drain(errR, p.Stderr, copyErr);
  }
  if (waitErr != 0) return std::unexpected(Error::Errno(waitErr, "wait"));
  return StatusOf(wstatus);
}

}  // namespace nuvra::exe
