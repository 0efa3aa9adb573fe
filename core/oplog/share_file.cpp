#include "core/oplog/share_file.h"

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/library/error.h"
#include "core/library/paths.h"
#include "core/util/confined.h"
#include "core/util/file_io.h"
#include "core/util/unique_fd.h"
#include "core/util/uuid.h"

namespace vornelic::oplog::share_file {

namespace fs = std::filesystem;

namespace {

// fsync, repeated when a signal interrupts it.
int fsync_retrying(int fd) {
  int r;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  return r;
}

// One plain file name: not empty, ".", ".." or anything with a "/", and UTF-8.
bool is_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && util::is_valid_utf8(name);
}

}  // namespace

Result<util::UniqueFd, IoError> create_dir(const fs::path& root, std::string_view relative_dir) {
  if (relative_dir == library::kHiddenFolder || relative_dir.starts_with(std::string(library::kHiddenFolder) + "/")) {
    auto hidden = util::open_beneath(root, library::kHiddenFolder, O_PATH | O_DIRECTORY);
    if (!hidden && hidden.error().is_not_found())
      return fail(IoError::with_text(std::errc::no_such_file_or_directory, "the library folder of " +
                                                                               library::display_path(root / relative_dir) +
                                                                               " is not there"));
    if (!hidden) return fail(hidden.error());
  }
  return util::make_dirs_beneath(root, relative_dir);
}

Result<void, IoError> write_new(const fs::path& root, std::string_view relative_dir, std::string_view name,
                                std::string_view content) {
  const fs::path shown_dir = root / relative_dir;
  if (!is_file_name(name))
    return fail(IoError::with_text(std::errc::invalid_argument,
                                   library::display_path(shown_dir / name) + " has no directory and file name"));
  util::UniqueFd dir = VORNELIC_TRY(create_dir(root, relative_dir));

  const std::string target(name);
  auto taken = [&] {
    return IoError::with_text(std::errc::file_exists,
                              library::display_path(shown_dir / name) + " is already on the share");
  };
  struct stat st {};
  if (::fstatat(dir.get(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return fail(taken());

  const std::string temp = target + ".tmp-" + Uuid::new_v4().to_string();
  util::UniqueFd fd(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) return fail(IoError::last());
  // Held until the rename, so a sweep of interrupted writes leaves this one alone.
  ::flock(fd.get(), LOCK_EX);
  auto cleanup = [&](IoError e) {
    fd.reset();
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return fail(std::move(e));
  };
  if (auto written = util::write_all(fd.get(), content); !written) return cleanup(written.error());
  if (fsync_retrying(fd.get()) != 0) return cleanup(IoError::last());
  if (auto closed = fd.close(); !closed) return cleanup(closed.error());
  if (auto r = util::rename_noreplace_at(dir.get(), temp, dir.get(), target); !r) {
    if (r.error().code == std::errc::file_exists) return cleanup(taken());
    return cleanup(r.error());
  }
  // The file stands complete under its name once the rename is done; a folder
  // that cannot be flushed (some network file systems) changes nothing of that,
  // and reporting a failure now would have the caller write it again.
  (void)fsync_retrying(dir.get());
  return {};
}

Result<WriteOutcome, IoError> write_new_at(const fs::path& root, std::string_view relative_dir, std::string_view name,
                                           std::string_view content) {
  auto written = write_new(root, relative_dir, name, content);
  if (written) return WriteOutcome::Written;
  if (written.error().code == std::errc::file_exists) return WriteOutcome::AlreadyThere;
  return fail(std::move(written).error());
}

}  // namespace vornelic::oplog::share_file
