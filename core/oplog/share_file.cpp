#include "core/oplog/share_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "core/library/error.h"
#include "core/library/paths.h"
#include "core/util/atomic_file.h"
#include "core/util/confined.h"
#include "core/util/file_io.h"
#include "core/util/unique_fd.h"

namespace vornelic::oplog::share_file {

namespace fs = std::filesystem;
using util::atomic_file::cause_only;
using util::atomic_file::Replace;
using util::atomic_file::Temporary;

namespace {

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

  // Locked until after the rename, so a sweep of interrupted writes (on this
  // device or another) leaves this one alone; it goes when a step fails.
  auto temp = VORNELIC_TRY(cause_only(Temporary::create(dir.get(), shown_dir, {.stem = target, .lock = true})));
  VORNELIC_TRY_VOID(cause_only(temp.write(content)));
  VORNELIC_TRY_VOID(cause_only(temp.sync()));
  if (auto r = temp.rename_to(target, Replace::never); !r) {
    if (r.error().cause().code == std::errc::file_exists) return fail(taken());
    return fail(r.error().cause());
  }
  // The file stands complete under its name once the rename is done; a folder
  // that cannot be flushed (some network file systems) changes nothing of that,
  // and reporting a failure now would have the caller write it again.
  (void)temp.sync_folder();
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
