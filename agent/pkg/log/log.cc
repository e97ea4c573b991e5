#include "agent/pkg/log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

namespace nuvra::log {

std::atomic<int> LogLevel{kInfo};

namespace {

// The one line writer of the process. The lock is held around each whole
// line, so lines of different threads never interleave at any destination.
class LineWriter {
 public:
  void Write(std::string_view text) {
    const std::string line = Line({}, text);
    std::lock_guard lock(mu_);
    WriteAll(stderr_fd_, line);
    if (file_fd_ >= 0) WriteAll(file_fd_, line);
  }

  // A line of a plain logger: standard error only.
  void WritePlain(std::string_view prefix, std::string_view text) {
    if (text.ends_with('\n')) text.remove_suffix(1);
    const std::string line = Line(prefix, text);
    std::lock_guard lock(mu_);
    WriteAll(stderr_fd_, line);
  }

  void SetFile(int fd) {
    std::lock_guard lock(mu_);
    // The previous file stays open: lines already handed to it may still be
    // in flight on other threads only under this lock, so closing is safe,
    // but a log file is kept for the life of the process anyway.
    if (file_fd_ >= 0) ::close(file_fd_);
    file_fd_ = fd;
  }

  void SetStderr(int fd) {
    std::lock_guard lock(mu_);
    stderr_fd_ = fd < 0 ? STDERR_FILENO : fd;
    if (file_fd_ >= 0) ::close(file_fd_);
    file_fd_ = -1;
  }

 private:
  static std::string Line(std::string_view prefix, std::string_view text) {
    char stamp[32];
    time_t now = ::time(nullptr);
    struct tm tm_local;
    ::localtime_r(&now, &tm_local);
    const size_t n = ::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm_local);
    std::string line;
    line.reserve(prefix.size() + n + text.size() + 1);
    line.append(prefix);
    line.append(stamp, n);
    line.append(text);
    line += '\n';
    return line;
  }

  static void WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // logging never fails its caller
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  std::mutex mu_;
  int stderr_fd_ = STDERR_FILENO;  // guarded by mu_
  int file_fd_ = -1;               // guarded by mu_
};

LineWriter& Writer() {
  static LineWriter* writer = new LineWriter();  // never destroyed: used until exit
  return *writer;
}

constexpr const char* kLevelWords[] = {"ERROR: ", "WARN: ", "INFO: ", "DEBUG: "};

}  // namespace

void Logger::Write(int level, const std::source_location& loc, std::string_view msg) const {
  const int current = LogLevel.load(std::memory_order_relaxed);
  if (level > current) return;
  std::string text;
  text.reserve(Tag.size() + msg.size() + 32);
  text += '<';
  text += Tag;
  text += "> ";
  text += kLevelWords[level];
  if (current == kDebug) {
    const char* file = loc.file_name();
    const bool known = file != nullptr && *file != '\0';
    text += '(';
    text += known ? file : "unknown";
    text += ':';
    text += std::to_string(known ? loc.line() : 0);
    text += ") ";
  }
  for (char c : msg) {
    text += c;
    if (c == '\n') text += '\t';
  }
  Writer().Write(text);
}

void PlainLogger::Print(std::string_view text) const { Writer().WritePlain(Prefix, text); }

Status AddOutput(const std::string& path) {
  const Logger logger = New("logger");
  std::error_code ec;
  const auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    // Only the directories made here get 0755: a log directory that exists
    // already (/var/log is 0775 on many hosts) is shared and keeps its mode.
    std::filesystem::path made;
    for (const auto& part : parent) {
      made /= part;
      if (std::filesystem::create_directory(made, ec)) {
        ::chmod(made.c_str(), 0755);
      } else if (ec) {
        logger.Errorf("Cannot create a directory for a log file %q: %v", path,
                      Error::Errno(ec.value(), "mkdir", made.string()));
        break;
      }
    }
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    Error err = Error::Errno(errno, "open", path);
    logger.Errorf("Cannot open a log file %q: %v", path, err);
    logger.Info("Logging settings unchanged");
    return std::unexpected(err);
  }
  logger.Infof("Log output is duplicated to %s", path);
  Writer().SetFile(fd);
  return {};
}

void SetStderrForTesting(int fd) { Writer().SetStderr(fd); }

}  // namespace nuvra::log
