#include "common/pkg/object-store/atomic_write.h"

#include "base/random.h"
#include "platform/fs/atomic_write.h"
#include "platform/fs/path.h"

namespace nuvra::object_store {

Status mkdirAll(const std::string& dir, mode_t mode) { return fs::Os().MkdirAll(dir, mode); }

Status writeFileAtomically(const std::string& path, std::string_view content, Time modTime) {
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

}  // namespace nuvra::object_store
