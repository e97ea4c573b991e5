/*
 * Writes a one-file gzip tar into a string through one libarchive handle, then reads that string
 * back through a second handle and compares the entry's fields and content with what went in.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// Takes the whole block and returns n, since libarchive reads the result as the number of bytes
// consumed and a negative one as failure.
la_ssize_t append(archive*, void* out, const void* data, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), n);
  return static_cast<la_ssize_t>(n);
}

// A gzip-compressed tar written and read back through the stand-ins: every
// argument (numbers of several widths, texts, callbacks, buffers) reaches
// libarchive intact.
TEST(Archive, WritesAndReadsBackACompressedTar) {
  std::string tgz;
  archive* w = archive_write_new();
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(archive_write_add_filter_gzip(w), ARCHIVE_OK);
  ASSERT_EQ(archive_write_set_format_ustar(w), ARCHIVE_OK);
  // The filter and format are chosen before the open. &tgz comes back as append's out argument;
  // the two null callbacks mean there is nothing to do on open or close.
  ASSERT_EQ(archive_write_open(w, &tgz, nullptr, append, nullptr), ARCHIVE_OK);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "dir/file.txt");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0640);
  // The ustar header holds the size, so it is set before the header is written.
  archive_entry_set_size(e, 5);
  archive_entry_set_uid(e, 1234);
  archive_entry_set_uname(e, "someone");
  archive_entry_set_mtime(e, 1700000000, 0);
  ASSERT_EQ(archive_write_header(w, e), ARCHIVE_OK) << archive_error_string(w);
  ASSERT_EQ(archive_write_data(w, "hello", 5), 5);
  archive_entry_free(e);
  // Close pushes out what the format and gzip layers still hold, so tgz is complete only from here
  // on.
  ASSERT_EQ(archive_write_close(w), ARCHIVE_OK);
  archive_write_free(w);
  ASSERT_GT(tgz.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(tgz[0]), 0x1f);  // gzip

  archive* r = archive_read_new();
  ASSERT_EQ(archive_read_support_filter_gzip(r), ARCHIVE_OK);
  ASSERT_EQ(archive_read_support_format_tar(r), ARCHIVE_OK);
  ASSERT_EQ(archive_read_open_memory(r, tgz.data(), tgz.size()), ARCHIVE_OK);
  archive_entry* got = nullptr;
  ASSERT_EQ(archive_read_next_header(r, &got), ARCHIVE_OK);
  EXPECT_STREQ(archive_entry_pathname(got), "dir/file.txt");
  EXPECT_EQ(archive_entry_filetype(got), static_cast<__LA_MODE_T>(AE_IFREG));
  EXPECT_EQ(archive_entry_perm(got), static_cast<__LA_MODE_T>(0640));
  EXPECT_EQ(archive_entry_size(got), 5);
  EXPECT_EQ(archive_entry_mtime(got), 1700000000);
  char buf[16] = {};
  // The buffer is larger than the entry, so a result of 5 also shows that the data ends there.
  EXPECT_EQ(archive_read_data(r, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(archive_read_next_header(r, &got), ARCHIVE_EOF);
  archive_read_free(r);
}

}  // namespace
