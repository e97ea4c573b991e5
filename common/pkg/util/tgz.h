#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

struct archive;
struct archive_entry;

// gzip-compressed tar archives held in memory, read and written through
// libarchive.
namespace nuvra::util {

// Owner of a libarchive reading handle.
struct ArchiveReadFree {
  void operator()(archive* a) const;
};
using ArchiveReadPtr = std::unique_ptr<archive, ArchiveReadFree>;

// The handle's last error, or "unknown archive error".
std::string ArchiveErrorText(archive* a);

// The tar type flag of an entry as the tar format writes it ('0' regular
// file, '1' hard link, '2' symbolic link, '5' directory ...), 0 when unknown.
int TarTypeFlag(archive_entry* entry);

// What a gzip reader reports on a stream whose header it cannot read ("EOF",
// "unexpected EOF", "gzip: invalid header"); nothing for a good header.
std::optional<Error> GzipHeaderError(std::string_view data);

// One entry header of an archive.
struct TarEntry {
  std::string Name;
  int TypeFlag = 0;
  int64_t Size = 0;  // as the header declares it
};

// Reads the entries of a gzip-compressed tar archive in memory, one after
// the other. The bytes must outlive the reader.
class TgzReader {
 public:
  // A stream that is not gzip fails with the GzipHeaderError text.
  [[nodiscard]] static Result<TgzReader> Open(std::string_view bytes);

  // The next entry's header; nothing at the end of the archive.
  [[nodiscard]] Result<std::optional<TarEntry>> Next();
  // The whole content of the entry Next returned last. Content above limit
  // bytes is refused before it is held, whatever the header declares.
  [[nodiscard]] Result<std::string> ReadContent(int64_t limit);

 private:
  explicit TgzReader(ArchiveReadPtr a) : a_(std::move(a)) {}
  ArchiveReadPtr a_;
  int64_t declared_ = 0;  // the size the current entry's header declares
};

// A gzip stream (default level) holding one POSIX ustar archive: a regular
// file entry for each member, named as the key, with the given mode, owner
// and group 0 ("root") and the modification time in whole seconds.
[[nodiscard]] Result<std::string> MakeTgz(const std::map<std::string, std::string>& members,
                                          uint32_t mode,
                                          std::chrono::system_clock::time_point modTime);

}  // namespace nuvra::util
