// libarchive, opened on first use: with libxml2 and ICU (for formats that
// nuvra never writes or reads) it is a dozen shared objects, and only the
// runs that unpack or pack an archive need it.

#include <archive.h>
#include <archive_entry.h>

#include "platform/dynlib/dynlib.h"

namespace {

nuvra::dynlib::Library libarchive("libarchive.so.13");

}  // namespace

// Each line gives the library, the return type, the function's name, its parameters and the
// arguments to pass on. The parentheses make each list a single macro argument despite its commas,
// and a function without parameters has () twice. The last list must repeat the names of the one
// before it in the same order: archive_read_data takes (archive *a0, void *a1, size_t a2) and
// passes (a0, a1, a2). Types follow libarchive's own declarations, such as la_int64_t for sizes
// and ids. None of these functions takes variable arguments, so a fixed list is enough. The lines
// are sorted by function name.
NUVRA_DYNLIB_FORWARD(libarchive, time_t, archive_entry_atime, (archive_entry *a0), (a0))
NUVRA_DYNLIB_FORWARD(libarchive, int, archive_entry_atime_is_set, (archive_entry *a0), (a0))
NUVRA_DYNLIB_FORWARD(libarchive, long, archive_entry_atime_nsec, (archive_entry *a0), (a0))
NUVRA_DYNLIB_FORWARD(libarchive, __LA_MODE_T, archive_entry_filetype, (archive_entry *a0), (a0))
NUVRA_DYNLIB_FORWARD(libarchive, void, archive_entry_free, (archive_entry *a0), (a0))
NUVRA_DYNLIB_FORWARD(libarchive, const char*, archive_entry_hardlink, (archive_entry *a0), (a0))
NUVRA_DYNLIB_FORWARD(libarchive, time_t, archive_entry_mtime, (archive_entry *a0), (a0))
NUVRA_DYNLIB_FORWARD(libarchive, long, archive_entry_mtime_nsec, (archive_entry *a0), (a0))
NUVRA_DYNLIB_FORWARD(libarchive, archive_entry*, archive_entry_new, (), ())
NUVRA_DYNLIB_FORWARD(libarchive, const char*, archive_entry_pathname, (archive_entry *a0), (a0))
NUVRA_DYNLIB_FORWARD(libarchive, __LA_MODE_T, archive_entry_perm, (archive_entry *a0), (a0))
NUVRA_DYNLIB_FORWARD(libarchive, void, archive_entry_set_filetype, (archive_entry *a0, unsigned int a1), (a0, a1))
NUVRA_DYNLIB_FORWARD(libarchive, void, archive_entry_set_gid, (archive_entry *a0, la_int64_t a1), (a0, a1))
NUVRA_DYNLIB_FORWARD(libarchive, void, archive_entry_set_gname, (archive_entry *a0, const char *a1), (a0, a1))
NUVRA_DYNLIB_FORWARD(libarchive, void, archive_entry_set_mtime, (archive_entry *a0, time_t a1, long a2), (a0, a1, a2))
NUVRA_DYNLIB_FORWARD(libarchive, void, archive_entry_set_pathname, (archive_entry *a0, const char *a1), (a0, a1))
NUVRA_DYNLIB_FORWARD(libarchive, void, archive_entry_set_perm, (archive_entry *a0, __LA_MODE_T a1), (a0, a1))
NUVRA_DYNLIB_FORWARD(libarchive, void, archive_entry_set_size, (archive_entry *a0, la_int64_t a1), (a0, a1))
NUVRA_DYNLIB_FORWARD(libarchive, void, archive_entry_set_symlink, (archive_entry *a0, const char *a1), (a0, a1))
NUVRA_DYNLIB_FORWARD(libarchive, void, archive_entry_set_uid, (archive_entry *a0, la_int64_t a1), (a0, a1))
NUVRA_DYNLIB_FORWARD(libarchive, void, archive_entry_set_uname, (archive_entry *a0, const char *a1), (a0, a1))
NUVRA_DYNLIB_FORWARD(libarchive, la_int64_t, archive_entry_size, (archive_entry *a0), (a0))
NUVRA_DYNLIB_FORWARD(libarchive, int, archive_entry_size_is_set, (archive_entry *a0), (a0))
NUVRA_DYNLIB_FORWARD(libarchive, const char*, archive_error_string, (archive *a0), (a0))
NUVRA_DYNLIB_FORWARD(libarchive, int, archive_read_close, (archive *a0), (a0))
NUVRA_DYNLIB_FORWARD(libarchive, la_ssize_t, archive_read_data, (archive *a0, void *a1, size_t a2), (a0, a1, a2))
NUVRA_DYNLIB_FORWARD(libarchive, int, archive_read_free, (archive *a0), (a0))
NUVRA_DYNLIB_FORWARD(libarchive, archive*, archive_read_new, (), ())
NUVRA_DYNLIB_FORWARD(libarchive, int, archive_read_next_header, (archive *a0, archive_entry **a1), (a0, a1))
NUVRA_DYNLIB_FORWARD(libarchive, int, archive_read_open, (archive *a0, void *a1, archive_open_callback *a2, archive_read_callback *a3, archive_close_callback *a4), (a0, a1, a2, a3, a4))
NUVRA_DYNLIB_FORWARD(libarchive, int, archive_read_open_fd, (archive *a0, int a1, size_t a2), (a0, a1, a2))
NUVRA_DYNLIB_FORWARD(libarchive, int, archive_read_open_memory, (archive *a0, const void *a1, size_t a2), (a0, a1, a2))
NUVRA_DYNLIB_FORWARD(libarchive, int, archive_read_support_filter_gzip, (archive *a0), (a0))
NUVRA_DYNLIB_FORWARD(libarchive, int, archive_read_support_format_empty, (archive *a0), (a0))
NUVRA_DYNLIB_FORWARD(libarchive, int, archive_read_support_format_tar, (archive *a0), (a0))
NUVRA_DYNLIB_FORWARD(libarchive, int, archive_write_add_filter_gzip, (archive *a0), (a0))
NUVRA_DYNLIB_FORWARD(libarchive, int, archive_write_close, (archive *a0), (a0))
NUVRA_DYNLIB_FORWARD(libarchive, la_ssize_t, archive_write_data, (archive *a0, const void *a1, size_t a2), (a0, a1, a2))
NUVRA_DYNLIB_FORWARD(libarchive, int, archive_write_free, (archive *a0), (a0))
NUVRA_DYNLIB_FORWARD(libarchive, int, archive_write_header, (archive *a0, archive_entry *a1), (a0, a1))
NUVRA_DYNLIB_FORWARD(libarchive, archive*, archive_write_new, (), ())
NUVRA_DYNLIB_FORWARD(libarchive, int, archive_write_open, (archive *a0, void *a1, archive_open_callback *a2, archive_write_callback *a3, archive_close_callback *a4), (a0, a1, a2, a3, a4))
NUVRA_DYNLIB_FORWARD(libarchive, int, archive_write_set_bytes_in_last_block, (archive *a0, int a1), (a0, a1))
NUVRA_DYNLIB_FORWARD(libarchive, int, archive_write_set_format_pax_restricted, (archive *a0), (a0))
NUVRA_DYNLIB_FORWARD(libarchive, int, archive_write_set_format_raw, (archive *a0), (a0))
NUVRA_DYNLIB_FORWARD(libarchive, int, archive_write_set_format_ustar, (archive *a0), (a0))
