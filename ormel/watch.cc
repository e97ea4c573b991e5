/*
 * Turns inotify events on a configuration file's directory into calls of a change function, made
 * on the watcher's own thread. New opens an inotify and an eventfd descriptor, Start adds the
 * directory and launches Loop, and Stop wakes Loop through the eventfd and joins it. Watching the
 * directory rather than the file lets the watch outlive a file that is replaced by a rename.
 * BackgroundTasks holds one watcher and the remote stop functions, and ends them in that order.
 */
#include "ormel/watch.h"

#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/format.h"

namespace nuvra::ormel {
namespace {

// The file's path with every symbolic link resolved; empty when it does not
// resolve (the file is gone, or a link dangles).
std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

// Gives 0 for events that Loop is to skip, such as the creation of a regular file. The path serves
// only the lstat, which looks at the link itself, so a dangling link counts too.
uint32_t Ops(uint32_t mask, const std::string& path) {
  uint32_t op = 0;
  // A completed write, not every write(2): a reader never sees the file
  // half written, and one save gives one change.
  if (mask & IN_CLOSE_WRITE) op |= FileEvent::kWrite;
  if (mask & IN_MOVED_TO) op |= FileEvent::kCreate;
  // A new regular file is reported when its writer closes it; a new link
  // has no content of its own and counts at once.
  if (mask & IN_CREATE) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) op |= FileEvent::kCreate;
  }
  if (mask & IN_DELETE) op |= FileEvent::kRemove;
  if (mask & IN_MOVED_FROM) op |= FileEvent::kRename;
  if (mask & IN_ATTRIB) op |= FileEvent::kChmod;
  return op;
}

}  // namespace

std::string FileEvent::String() const {
  std::string ops;
  const std::pair<Op, const char*> names[] = {
      {kCreate, "CREATE"}, {kRemove, "REMOVE"}, {kWrite, "WRITE"},
      {kRename, "RENAME"}, {kChmod, "CHMOD"},
  };
  for (const auto& [bit, name] : names) {
    if (!Has(bit)) continue;
    if (!ops.empty()) ops += "|";
    ops += name;
  }
  return Sprintf("%q: %s", Name, ops);
}

void LogStderr(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = Sprintf("%s %s\n", stamp, message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

Result<std::unique_ptr<ConfigWatcher>> ConfigWatcher::New() {
  int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0) return std::unexpected(Error::Errno(errno, "inotify_init1"));
  int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    int err = errno;
    ::close(in);
    return std::unexpected(Error::Errno(err, "eventfd"));
  }
  return std::unique_ptr<ConfigWatcher>(new ConfigWatcher(in, stop));
}

ConfigWatcher::~ConfigWatcher() {
  // The thread must be gone before its descriptors are closed: Loop would otherwise poll closed
  // numbers, or ones since given to another file.
  Stop();
  ::close(inotifyFd_);
  ::close(stopFd_);
}

Status ConfigWatcher::Start(const std::string& file,
                            std::function<void(const FileEvent&)> on_change) {
  size_t slash = file.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  const uint32_t mask =
      IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_ATTRIB;
  if (::inotify_add_watch(inotifyFd_, dir.c_str(), mask) < 0) {
    return std::unexpected(Error::Errno(errno, "inotify_add_watch", dir));
  }
  // Set before the thread exists, so that a Loop that ends at once is not marked as running again
  // afterwards.
  running_ = true;
  thread_ = std::thread(&ConfigWatcher::Loop, this, file, RealPath(file), std::move(on_change));
  return OkStatus();
}

void ConfigWatcher::Stop() {
  // A thread that ended by itself is still joinable and is joined here; a watcher never started or
  // already stopped returns early.
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  ssize_t n = ::write(stopFd_, &one, sizeof one);
  (void)n;  // an eventfd counter cannot overflow from one write per Stop
  thread_.join();
}

void ConfigWatcher::Loop(std::string file, std::string real,
                         std::function<void(const FileEvent&)> on_change) {
  size_t slash = file.rfind('/');
  // Names are compared as text, so the prefix keeps the spelling Start was given, without "./" for
  // a bare file name.
  const std::string lead = slash == std::string::npos ? "" : file.substr(0, slash + 1);
  alignas(struct inotify_event) char buf[16 * 1024];
  bool done = false;
  while (!done) {
    pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      LogStderr(Sprintf("watcher error: %v", Error::Errno(errno, "poll")));
      break;
    }
    // Checked before the read, so a stop wins over events still queued in the kernel.
    if (fds[1].revents != 0) break;
    ssize_t len = ::read(inotifyFd_, buf, sizeof buf);
    if (len < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      LogStderr(Sprintf("watcher error: %v", Error::Errno(errno, "read")));
      break;
    }
    for (ssize_t off = 0; off < len && !done;) {
      const auto* e = reinterpret_cast<const struct inotify_event*>(buf + off);
      // Advanced before the continues below; len counts the name with its padding, so off lands on
      // the next header.
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
      if (e->mask & IN_Q_OVERFLOW) {
        LogStderr("watcher error: queue or buffer overflow");
        done = true;
        break;
      }
      if (e->len == 0) continue;  // the directory itself
      FileEvent ev;
      ev.Name = lead + e->name;
      ev.op = Ops(e->mask, ev.Name);
      if (ev.op == 0) continue;
      // Resolved anew for each event, since the switch can happen under another name: moving
      // "..data" from v1 to v2 changes the target from v1/config.yaml to v2/config.yaml, and the
      // call then carries the event of "..data".
      const std::string current = RealPath(file);
      const bool named = ev.Name == file;
      if ((named && (ev.Has(FileEvent::kWrite) || ev.Has(FileEvent::kCreate))) ||
          (!current.empty() && current != real)) {
        real = current;
        on_change(ev);
      } else if (named && ev.Has(FileEvent::kRemove)) {
        done = true;
      }
    }
  }
  running_ = false;
}

BackgroundTasks::BackgroundTasks() = default;
BackgroundTasks::~BackgroundTasks() { StopAll(); }

void BackgroundTasks::SetWatcher(std::unique_ptr<ConfigWatcher> watcher) {
  StopWatcher();
  watcher_ = std::move(watcher);
}

bool BackgroundTasks::StopWatcher() {
  // True for any held watcher, even one whose loop has ended by itself.
  if (!watcher_) return false;
  watcher_.reset();
  return true;
}

bool BackgroundTasks::Watching() const { return watcher_ && watcher_->Running(); }

void BackgroundTasks::AddRemoteStop(std::function<void()> stop) {
  remoteStops_.push_back(std::move(stop));
}

void BackgroundTasks::StopAll() {
  StopWatcher();
  for (auto& stop : remoteStops_) {
    if (stop) stop();
  }
  // Emptied so that a second StopAll, such as the destructor's, runs no stop function twice.
  remoteStops_.clear();
}

}  // namespace nuvra::ormel
