#include "common/pkg/object-store/atomic_write.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "base/clock.h"
#include "base/random.h"
#include "common/pkg/util/errors.h"
#include "common/pkg/util/util.h"
#include "platform/fs/atomic_write.h"
#include "platform/fs/path.h"

namespace nuvra::object_store {

namespace {

// The start of every write in progress in this process.
std::mutex inFlightLock;
std::multiset<Time> inFlight;  // guarded by inFlightLock

class WriteInProgress {
 public:
  WriteInProgress() {
    std::lock_guard lock(inFlightLock);
    it_ = inFlight.insert(SystemClock().Now());
  }
  ~WriteInProgress() {
    std::lock_guard lock(inFlightLock);
    inFlight.erase(it_);
  }
  WriteInProgress(const WriteInProgress&) = delete;
  WriteInProgress& operator=(const WriteInProgress&) = delete;

 private:
  std::multiset<Time>::iterator it_;
};

Time oldestWriteInProgress() {
  std::lock_guard lock(inFlightLock);
  return inFlight.empty() ? SystemClock().Now() : *inFlight.begin();
}

}  // namespace

Status mkdirAll(const std::string& dir, mode_t mode) { return fs::Os().MkdirAll(dir, mode); }

Status writeFileAtomically(const std::string& path, std::string_view content, Time modTime) {
  const WriteInProgress writing;
  if (auto st = mkdirAll(fs::Dir(path), 0700); !st) return st;
  fs::AtomicWriteOptions options;
  options.perm = 0600;
  options.modTime = modTime;
  // Listings skip names with the prefix, so a write in progress (or one a
  // crash cut short) never shows as an object.
  options.tempName = [](std::string_view name) {
    return std::string(kTempPrefix) + std::string(name) +
           std::to_string(static_cast<uint32_t>(rnd::Uint64()));
  };
  return fs::WriteFileAtomic(path, content, std::move(options));
}

Status removeStaleTempFiles(const std::string& dir) {
  // File times come from a coarse clock: a second of margin keeps a file
  // made at the very start of a write from looking older than the write.
  const Time cutoff = oldestWriteInProgress() - std::chrono::seconds(1);
  auto names = util::ListDir(dir);
  if (!names) return std::unexpected(names.error());
  std::optional<Error> errs;
  for (const auto& name : *names) {
    if (!fs::Base(name).starts_with(kTempPrefix)) continue;
    const std::string path = fs::Join(dir, name);
    struct stat st {};
    // The change time, not the modification time: a write sets the latter
    // to the object's own time.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const Time changed{std::chrono::seconds(st.st_ctim.tv_sec) +
                       std::chrono::nanoseconds(st.st_ctim.tv_nsec)};
    if (changed >= cutoff) continue;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      errs = util::AppendErrors(errs, Error::Errno(errno, "remove", path));
    }
  }
  if (errs) return std::unexpected(*errs);
  return OkStatus();
}

}  // namespace nuvra::object_store
