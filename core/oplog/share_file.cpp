#include "core/oplog/share_file.h"

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/library/error.h"
#include "core/library/paths.h"
#include "core/util/file_io.h"
#include "core/util/unique_fd.h"
#include "core/util/uuid.h"

namespace vornelic::oplog::share_file {
namespace {

namespace fs = std::filesystem;

bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool entry_exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Creates `dir` and its missing parents with mode 0777 (before the umask).
Result<void, IoError> create_dirs(const fs::path& dir) {
  if (dir.empty() || is_dir(dir)) return {};
  VORNELIC_TRY_VOID(create_dirs(dir.parent_path()));
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return fail(IoError::last());
  return {};
}

}  // namespace

Result<void, IoError> write_new(const fs::path& dir, std::string_view name, std::string_view content) {
  for (fs::path p = dir; !p.empty() && p != p.parent_path(); p = p.parent_path()) {
    if (p.filename() == library::kHiddenFolder) {
      if (!is_dir(p))
        return fail(IoError::with_text(std::errc::no_such_file_or_directory,
                                       "the library folder of " + library::display_path(dir) + " is not there"));
      break;
    }
  }
  VORNELIC_TRY_VOID(create_dirs(dir));

  fs::path target = dir / name;
  auto taken = [&] {
    return IoError::with_text(std::errc::file_exists, library::display_path(target) + " is already on the share");
  };
  if (entry_exists(target)) return fail(taken());

  fs::path temp = dir / (std::string(name) + ".tmp-" + Uuid::new_v4().to_string());
  util::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd.valid()) return fail(IoError::last());
  auto cleanup = [&](IoError e) {
    fd.reset();
    ::unlink(temp.c_str());
    return fail(std::move(e));
  };
  if (auto written = util::write_all(fd.get(), content); !written) return cleanup(written.error());
  if (::fsync(fd.get()) != 0) return cleanup(IoError::last());
  if (auto closed = fd.close(); !closed) return cleanup(closed.error());
  if (auto r = util::rename_noreplace(temp, target); !r) {
    if (r.error().code == std::errc::file_exists) return cleanup(taken());
    return cleanup(r.error());
  }
  return util::fsync_dir(dir);
}

Result<WriteOutcome, IoError> write_new_at(const fs::path& dir, std::string_view name, std::string_view content) {
  auto written = write_new(dir, name, content);
  if (written) return WriteOutcome::Written;
  if (written.error().code == std::errc::file_exists) return WriteOutcome::AlreadyThere;
  return fail(std::move(written).error());
}

}  // namespace vornelic::oplog::share_file
