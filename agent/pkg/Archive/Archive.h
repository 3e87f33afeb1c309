// libarchive, opened with the first archive the agent reads or writes: it
// and what it loads (libxml2, ICU, the compressors) are only needed for the
// bundles, backups and packages.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "base/Error.h"
#include "base/SharedLibrary.h"

namespace Archive {

// The functions of libarchive that the agent calls.
#define KESTOVA_ARCHIVE_FUNCTIONS(X)              \
    X(archive_error_string);                      \
    X(archive_errno);                             \
    X(archive_entry_new);                         \
    X(archive_entry_free);                        \
    X(archive_entry_clear);                       \
    X(archive_entry_filetype);                    \
    X(archive_entry_hardlink);                    \
    X(archive_entry_mtime);                       \
    X(archive_entry_mtime_is_set);                \
    X(archive_entry_mtime_nsec);                  \
    X(archive_entry_pathname);                    \
    X(archive_entry_perm);                        \
    X(archive_entry_size);                        \
    X(archive_entry_symlink);                     \
    X(archive_entry_set_filetype);                \
    X(archive_entry_set_mtime);                   \
    X(archive_entry_set_pathname);                \
    X(archive_entry_set_perm);                    \
    X(archive_entry_set_size);                    \
    X(archive_read_new);                          \
    X(archive_read_free);                         \
    X(archive_read_support_filter_gzip);          \
    X(archive_read_support_format_tar);           \
    X(archive_read_open_filename);                \
    X(archive_read_next_header);                  \
    X(archive_read_data_block);                   \
    X(archive_write_new);                         \
    X(archive_write_free);                        \
    X(archive_write_add_filter_gzip);             \
    X(archive_write_set_format_pax_restricted);   \
    X(archive_write_set_format_zip);              \
    X(archive_write_zip_set_compression_deflate); \
    X(archive_write_set_options);                 \
    X(archive_write_set_bytes_per_block);         \
    X(archive_write_set_bytes_in_last_block);     \
    X(archive_write_open_fd);                     \
    X(archive_write_open2);                       \
    X(archive_write_header);                      \
    X(archive_write_data);                        \
    X(archive_write_close);

struct Library {
    KESTOVA_ARCHIVE_FUNCTIONS(KESTOVA_LIBRARY_MEMBER)
};

// libarchive, opened on the first call; why not, when it cannot be.
Result<const Library*> Load();

// Why a call on `a` failed: "<what>: <libarchive's text>", keeping the OS
// error (a full disk) that the writer or its file ran into, so callers and
// operators see the cause.
Error Failure(const Library& ar, struct archive* a, const std::string& what);

}  // namespace Archive
