/*
 * Brings files on disk in line with wanted contents, taking the map in path order and comparing
 * each file before writing it. The first error ends the loop, so a result can carry both Err and
 * Changed: with files a, b and c, a failure at b after a was rewritten returns both and leaves c
 * unread.
 */
#include "agent/pkg/dist/cri/update_files.h"

#include "agent/pkg/log/log.h"
#include "base/format.h"
#include "platform/fs/atomic_write.h"
#include "platform/fs/fs.h"
#include "platform/fs/path.h"

namespace nuvra::cri {

UpdateResult updateFiles(const std::map<std::string, std::string>& files) {
  static const log::Logger logger = log::New(kLogTag);
  auto osFs = fs::NewOsFs();
  fs::AtomicWriteOptions mode;
  mode.perm = 0644;
  UpdateResult result;
  for (const auto& [path, content] : files) {
    logger.Debugf("Reading config: %s", path);
    std::string current;
    if (auto read = osFs->ReadFile(path); read) {
      current = std::move(*read);
    } else if (!read.error().Is(ErrorKind::kNotExist)) {
      // Other read errors stop here, because treating them as an empty file would overwrite one
      // that exists but could not be read.
      logger.Infof("Cannot read file %s: %+v", path, read.error());
      result.Err = Error::Wrap(read.error(), Sprintf("Cannot read file: %s", path));
      return result;
    }
    logger.Debugf("CURRENT(%s):\n%s", path, current);
    logger.Debugf("NEW(%s):\n%s", path, content);
    if (current == content) continue;

    logger.Infof("Updating file: %s", path);
    Status written = osFs->MkdirAll(fs::Dir(path), 0755);
    if (written) written = fs::WriteFileAtomic(path, content, mode);
    if (!written) {
      logger.Infof("Cannot update file %s: %+v", path, written.error());
      result.Err = Error::Wrap(written.error(), Sprintf("Cannot update file: %s", path));
      return result;
    }
    result.Changed = true;
  }
  return result;
}

}  // namespace nuvra::cri
