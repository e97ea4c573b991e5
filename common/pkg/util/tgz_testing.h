#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Test helpers: tar archives made byte by byte, for the damaged and hostile
// shapes no well-behaved tool writes.
namespace nuvra::util::tgztest {

// One ustar header block.
inline std::string TarHeader(std::string_view name, char typeflag, unsigned long long size,
                             std::string_view linkname = {}) {
  std::string h(512, '\0');
  auto put = [&h](size_t at, size_t width, std::string_view text) {
    h.replace(at, std::min(width, text.size()), text.substr(0, width));
  };
  auto octal = [&put](size_t at, size_t width, unsigned long long v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(width - 1), v);
    put(at, width - 1, buf);
  };
  put(0, 100, name);
  octal(100, 8, 0600);
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, size);
  octal(136, 12, 1700000000);
  h[156] = typeflag;
  put(157, 100, linkname);
  put(257, 6, std::string_view("ustar\0", 6));
  put(263, 2, "00");
  put(265, 32, "root");
  put(297, 32, "root");
  h.replace(148, 8, 8, ' ');
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06o", sum);
  h.replace(148, 7, std::string(buf, 6) + '\0');
  return h;
}

// A regular file entry with its content, padded to whole blocks.
inline std::string TarFile(std::string_view name, std::string_view content, char typeflag = '0') {
  std::string out = TarHeader(name, typeflag, content.size());
  out += content;
  out.append((512 - content.size() % 512) % 512, '\0');
  return out;
}

// The two zero blocks that end an archive.
inline std::string TarEnd() { return std::string(1024, '\0'); }

// The bytes as one gzip stream.
inline std::string Gzip(std::string_view bytes) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_raw(a);
  archive_write_set_bytes_in_last_block(a, 1);
  auto append = [](struct archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open(a, &out, nullptr, append, nullptr) != ARCHIVE_OK) std::abort();
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_pathname(e, "raw");
  archive_write_header(a, e);
  if (!bytes.empty()) archive_write_data(a, bytes.data(), bytes.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Packages no reader may unpack, by name: each beside a sound "./ca.crt"
// member, one member with a traversing, absolute or nested name, a link or
// another kind of file, a member declaring 8 GiB ("./big.crt"), damaged
// or missing gzip, and archives without any file.
inline std::vector<std::pair<std::string, std::string>> HostilePackages() {
  const std::string ca = TarFile("./ca.crt", "CA");
  auto pkg = [&](const std::string& entry) { return Gzip(ca + entry + TarEnd()); };
  const std::string full = pkg(TarFile("./kubelet.crt", std::string(20000, 'k')));
  return {
      {"Traversal", pkg(TarFile("../evil.crt", "x"))},
      {"TraversalAfterDot", pkg(TarFile("./../../etc/cron.d/evil", "x"))},
      {"Subdirectory", pkg(TarFile("./sub/ca.crt", "x"))},
      {"Absolute", pkg(TarFile("/etc/evil.crt", "x"))},
      {"Dot", pkg(TarFile(".", "x"))},
      {"DotDot", pkg(TarFile("..", "x"))},
      {"SlashAsAFile", pkg(TarFile("./", "x"))},
      {"SymbolicLink", pkg(TarHeader("./kubelet.key", '2', 0, "/etc/shadow"))},
      {"HardLink", pkg(TarHeader("./kubelet.key", '1', 0, "/etc/shadow"))},
      {"Device", pkg(TarHeader("./kubelet.key", '3', 0))},
      {"Fifo", pkg(TarHeader("./kubelet.key", '6', 0))},
      {"TruncatedGzip", full.substr(0, full.size() / 2)},
      {"HugeMember", pkg(TarHeader("./big.crt", '0', 8ULL << 30) + std::string(512, '\0'))},
      {"EmptyArchive", Gzip(TarEnd())},
      {"EmptyStream", Gzip("")},
      {"OnlyDirectories", Gzip(TarHeader("./", '5', 0) + TarEnd())},
      {"NotGzip", ca + TarEnd()},
      {"NoBytes", ""},
  };
}

}  // namespace nuvra::util::tgztest
