/*
 * Streams one file out of an archive through libarchive into a descriptor that the caller owns.
 * extract_member enables only the format the package names, walks the headers in order, copies the
 * first match and stops there. A failure midway leaves the bytes already written in out_fd, so its
 * content counts only after success.
 */
#include "core/download/runtime_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "core/util/file_io.h"
#include "core/util/unique_fd.h"

namespace vornelic::model_download {
namespace {

struct ArchiveReader {
  archive* a = archive_read_new();
  ~ArchiveReader() {
    if (a) archive_read_free(a);
  }
};

std::string archive_text(archive* a) {
  // libarchive returns null when it has no message, and a std::string must not be built from null.
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

bool same_path(std::string entry, const std::string& member) {
  if (entry.starts_with("./")) entry.erase(0, 2);
  // Compared as text, with no look at the disk: "lib//a" and "lib/b/../a" both equal "lib/a".
  return std::filesystem::path(entry).lexically_normal() == std::filesystem::path(member).lexically_normal();
}

}  // namespace

Result<void, ExtractError> extract_member(const std::filesystem::path& archive_path, const RuntimePackage& package,
                                          int out_fd) {
  util::UniqueFd in(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return fail(ExtractError{ExtractFailure::cannot_open, IoError::last().display()});
  // Declared after `in`, so it is destroyed first, while the descriptor it reads from is still
  // open.
  ArchiveReader reader;
  archive* a = reader.a;
  if (package.is_zip) {
    archive_read_support_format_zip(a);
  } else {
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
  }
  if (archive_read_open_fd(a, in.get(), 64 * 1024) != ARCHIVE_OK)
    return fail(ExtractError{ExtractFailure::unreadable, archive_text(a)});
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) return fail(ExtractError{ExtractFailure::no_member, {}});
    // ARCHIVE_WARN still delivers a usable entry; anything worse ends the walk.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fail(ExtractError{ExtractFailure::unreadable, archive_text(a)});
    const char* name = archive_entry_pathname(entry);
    // Directories and links are passed over even when the path matches. The next header call skips
    // the data left unread.
    if (name == nullptr || archive_entry_filetype(entry) != AE_IFREG || !same_path(name, package.member_path)) continue;
    char buffer[64 * 1024];
    for (;;) {
      la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
      // Zero is the end of this entry, not of the archive; an empty member succeeds with nothing
      // written.
      if (n == 0) break;
      if (n < 0) return fail(ExtractError{ExtractFailure::unreadable, archive_text(a)});
      if (auto w = util::write_all(out_fd, std::string_view(buffer, static_cast<std::size_t>(n))); !w)
        return fail(ExtractError{ExtractFailure::unreadable, w.error().display()});
    }
    return {};
  }
}

}  // namespace vornelic::model_download
