#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

// The file-change events that the configuration watcher reports, and the
// holder of an instance's background tasks.
namespace nuvra::ormel {

// What happened to a file in the watched directory.
struct FileEvent {
  enum Op : uint32_t {
    kCreate = 1,
    kWrite = 2,
    kRemove = 4,
    kRename = 8,
    kChmod = 16,
  };
  std::string Name;  // the path of the file
  uint32_t op = 0;   // a set of Op bits

  bool Has(Op o) const { return (op & o) != 0; }
  // "<path>": CREATE|WRITE..., as "%q: %s".
  std::string String() const;
};

// Watches the directory of a configuration file with inotify, from a task
// of its own, and calls a function when the file was written, moved into
// place or replaced by a symbolic link, or when the file's resolved path
// changed (a link switched to a new target). The task ends when the file is
// removed, when the watch fails, or on Stop.
class ConfigWatcher {
 public:
  // Creates the kernel's watch instance.
  [[nodiscard]] static Result<std::unique_ptr<ConfigWatcher>> New();
  ~ConfigWatcher();
  ConfigWatcher(const ConfigWatcher&) = delete;
  ConfigWatcher& operator=(const ConfigWatcher&) = delete;

  // Watches file's directory and starts the task; on_change runs on that
  // task. A failure to watch ends nothing that was running.
  [[nodiscard]] Status Start(const std::string& file,
                             std::function<void(const FileEvent&)> on_change);
  // Ends the task and waits for it. Not to be called from on_change.
  void Stop();
  bool Running() const { return running_.load(); }

 private:
  ConfigWatcher(int inotifyFd, int stopFd) : inotifyFd_(inotifyFd), stopFd_(stopFd) {}
  void Loop(std::string file, std::string real, std::function<void(const FileEvent&)> on_change);

  int inotifyFd_;
  int stopFd_;
  std::thread thread_;
  std::atomic<bool> running_{false};
};

// One line on standard error, after the local date and time
// ("2021/03/16 13:26:07 error: ...").
void LogStderr(std::string_view message);

// The background tasks of one instance: its configuration-file watcher and
// the stop functions of its remote watches. They belong to the instance they
// were started for and never move with it: a copy or a moved-to instance
// starts without tasks, and the destructor stops them all.
class BackgroundTasks {
 public:
  BackgroundTasks();
  ~BackgroundTasks();
  BackgroundTasks(const BackgroundTasks&) : BackgroundTasks() {}
  BackgroundTasks(BackgroundTasks&&) noexcept : BackgroundTasks() {}
  BackgroundTasks& operator=(const BackgroundTasks&) { return *this; }
  BackgroundTasks& operator=(BackgroundTasks&&) noexcept { return *this; }

  // Stops the running watcher, if any, and takes the new one.
  void SetWatcher(std::unique_ptr<ConfigWatcher> watcher);
  // Stops the watcher; true when one was running.
  bool StopWatcher();
  bool Watching() const;
  void AddRemoteStop(std::function<void()> stop);
  void StopAll();

 private:
  std::unique_ptr<ConfigWatcher> watcher_;
  std::vector<std::function<void()>> remoteStops_;
};

}  // namespace nuvra::ormel
