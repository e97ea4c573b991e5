/*
 * Reads and writes gzip-compressed tar archives in memory through libarchive. For reading, Open
 * checks the gzip header and attaches the handle to the caller's bytes, then Next and ReadContent
 * take turns: Next stores the declared size that ReadContent tests against its limit. For writing,
 * MakeTgz sends every member through one handle whose callback appends the compressed bytes to a
 * string. Handles and entries have owning pointers, so each early return frees them.
 */
#include "common/pkg/util/tgz.h"

#include <archive.h>
#include <archive_entry.h>

#include "base/format.h"

namespace nuvra::util {

void ArchiveReadFree::operator()(archive* a) const { archive_read_free(a); }

std::string ArchiveErrorText(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

int TarTypeFlag(archive_entry* entry) {
  // Must come first: a hard link is marked by its link target, not by a file type of its own, so
  // the switch could report it as something else.
  if (archive_entry_hardlink(entry) != nullptr) return '1';
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
      return '0';
    case AE_IFLNK:
      return '2';
    case AE_IFCHR:
      return '3';
    case AE_IFBLK:
      return '4';
    case AE_IFDIR:
      return '5';
    case AE_IFIFO:
      return '6';
    default:
      return 0;
  }
}

std::optional<Error> GzipHeaderError(std::string_view data) {
  if (data.empty()) return Error("EOF");
  // Ten bytes is the fixed part of a gzip header. Length is tested before content, so any shorter
  // stream reports a cut, whatever its bytes are.
  if (data.size() < 10) return Error("unexpected EOF");
  // The casts matter where char is signed: there 0x8b would read as -117 and never match. The
  // third byte, 8, is the deflate method.
  if (static_cast<unsigned char>(data[0]) != 0x1f || static_cast<unsigned char>(data[1]) != 0x8b ||
      data[2] != 8) {
    return Error("gzip: invalid header");
  }
  return std::nullopt;
}

Result<TgzReader> TgzReader::Open(std::string_view bytes) {
  // Needed because libarchive also accepts uncompressed input, so a plain tar would otherwise open
  // without complaint.
  if (auto bad = GzipHeaderError(bytes)) return std::unexpected(*bad);
  ArchiveReadPtr a(archive_read_new());
  if (!a) return std::unexpected(Error("out of memory"));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // Lets a gzip stream with nothing inside read as an archive without entries instead of an
  // unknown format.
  archive_read_support_format_empty(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return std::unexpected(Error(ArchiveErrorText(a.get())));
  }
  return TgzReader(std::move(a));
}

Result<std::optional<TarEntry>> TgzReader::Next() {
  archive_entry* entry = nullptr;
  const int rc = archive_read_next_header(a_.get(), &entry);
  if (rc == ARCHIVE_EOF) return std::nullopt;
  // Error codes are negative and grow worse downwards, so an entry that comes with a mere warning
  // is still returned.
  if (rc < ARCHIVE_WARN) return std::unexpected(Error(ArchiveErrorText(a_.get())));
  const char* name = archive_entry_pathname(entry);
  declared_ = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
  return TarEntry{name != nullptr ? name : "", TarTypeFlag(entry), declared_};
}

Result<std::string> TgzReader::ReadContent(int64_t limit) {
  auto tooLarge = [limit] {
    return std::unexpected(Error(Sprintf("content larger than %d bytes", limit)));
  };
  // Refuses on the header alone, before any content is read.
  if (declared_ > limit) return tooLarge();
  std::string content;
  char buf[16384];
  for (;;) {
    const la_ssize_t n = archive_read_data(a_.get(), buf, sizeof buf);
    if (n < 0) return std::unexpected(Error(ArchiveErrorText(a_.get())));
    if (n == 0) return content;
    // The running total is tested before the append, so the string never grows past the limit.
    // Exactly limit bytes are allowed.
    if (static_cast<int64_t>(content.size()) + n > limit) return tooLarge();
    content.append(buf, static_cast<size_t>(n));
  }
}

namespace {

struct ArchiveWriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

la_ssize_t appendToString(archive*, void* client, const void* buffer, size_t length) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(buffer), length);
  // Reporting the full length tells libarchive that nothing is left to write again.
  return static_cast<la_ssize_t>(length);
}

}  // namespace

Result<std::string> MakeTgz(const std::map<std::string, std::string>& members, uint32_t mode,
                            std::chrono::system_clock::time_point modTime) {
  // Declared before the handle so that it is destroyed after it: on an early return, freeing the
  // handle may still flush bytes into this string.
  std::string out;
  std::unique_ptr<archive, ArchiveWriteFree> a(archive_write_new());
  if (!a) return std::unexpected(Error("out of memory"));
  auto failed = [&] { return std::unexpected(Error(ArchiveErrorText(a.get()))); };
  if (archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK ||
      archive_write_set_format_ustar(a.get()) != ARCHIVE_OK ||
      // Bytes go out as they come; no padding of the last block of the
      // compressed stream.
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open(a.get(), &out, nullptr, appendToString, nullptr) != ARCHIVE_OK) {
    return failed();
  }
  const time_t seconds = std::chrono::system_clock::to_time_t(modTime);
  // The map yields members sorted by name, so the same input gives the same entry order.
  for (const auto& [name, content] : members) {
    std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
    if (!e) return std::unexpected(Error("out of memory"));
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), mode);
    // Tar puts the size in the header, ahead of the content, so it has to be known before the
    // header is written.
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(content.size()));
    archive_entry_set_uid(e.get(), 0);
    archive_entry_set_gid(e.get(), 0);
    archive_entry_set_uname(e.get(), "root");
    archive_entry_set_gname(e.get(), "root");
    archive_entry_set_mtime(e.get(), seconds, 0);
    // Even a warning counts as a failure here, unlike in Next.
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) return failed();
    if (!content.empty() && archive_write_data(a.get(), content.data(), content.size()) !=
                                static_cast<la_ssize_t>(content.size())) {
      return failed();
    }
  }
  // Closing writes the end of the archive and the gzip trailer, so the string is complete only
  // after this.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return failed();
  return out;
}

}  // namespace nuvra::util
