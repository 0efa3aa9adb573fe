#include "core/import/copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/library/error.h"
#include "core/observability/log.h"
#include "core/util/atomic_file.h"
#include "core/util/file_io.h"
#include "core/util/file_times.h"
#include "core/util/unique_fd.h"

namespace vornelic::import::copy {
namespace {

namespace fs = std::filesystem;
using util::atomic_file::cause_only;
using util::atomic_file::Replace;
using util::atomic_file::Temporary;

constexpr std::string_view kTarget = "vornelic_core::import::copy";
constexpr std::size_t kFallbackBuffer = 8192;

bool copy_range_unsupported(int err) {
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF || err == ETXTBSY;
}

// All bytes from `in` to `out` from their current offsets: in the kernel where
// the file systems allow it, else through a small buffer.
Result<void, IoError> copy_bytes(int in, int out) {
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    if (copy_range_unsupported(errno)) break;
    return fail(IoError::last());
  }
  char buf[kFallbackBuffer];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(IoError::last());
    if (n == 0) return {};
    VORNELIC_TRY_VOID(util::write_all(out, std::string_view(buf, static_cast<std::size_t>(n))));
  }
}

// Creates the folders of `dir` that are missing, 0777 before the umask.
Result<void, IoError> create_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(IoError::from_errno(ENOTDIR));
  }
  VORNELIC_TRY_VOID(create_dirs(dir.parent_path()));
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return fail(IoError::last());
  return {};
}

}  // namespace

Result<void, IoError> copy_into(const fs::path& from, int dir_fd, const std::string& name, const fs::path& shown_target) {
  struct stat existing {};
  if (::fstatat(dir_fd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) return fail(IoError::from_errno(EEXIST));

  util::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!in.valid()) return fail(IoError::last());

  // ".tmp-<uuid>": hidden, and short whatever the final name's length, so scans
  // skip it. Locked until after the rename: a sweep for what an interrupted
  // import left leaves it alone. It goes when a step fails.
  auto temp = VORNELIC_TRY(cause_only(Temporary::create(dir_fd, shown_target.parent_path(), {.lock = true})));
  const int out = temp.fd();

  VORNELIC_TRY_VOID(copy_bytes(in.get(), out));

  // The copy keeps the original's dates; a failure to carry them is only warned
  // about, the bytes are what matter.
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) {
    log::warn(kTarget, "[import] failed to read the times of " + library::display_path(from) + ": " +
                           IoError::last().display());
  } else if (auto kept = util::carry_file_times(out, st); !kept) {
    log::warn(kTarget, "[import] failed to carry the times onto " + library::display_path(shown_target) + ": " +
                           kept.error().display());
  }

  VORNELIC_TRY_VOID(cause_only(temp.sync()));
  VORNELIC_TRY_VOID(cause_only(temp.rename_to(name, Replace::never)));
  return cause_only(temp.sync_folder());
}

Result<void, IoError> copy_preserving_mtime(const fs::path& from, const fs::path& to) {
  const fs::path parent = to.parent_path();
  if (to.has_filename()) VORNELIC_TRY_VOID(create_dirs(parent));
  util::UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail(IoError::last());
  return copy_into(from, dir.get(), to.filename().string(), to);
}

}  // namespace vornelic::import::copy
