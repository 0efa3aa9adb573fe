/*
 * Walks a library folder tree and removes the temporaries that no writer holds any more.
 * remove_stale_temporaries starts sweep_dir at the root; it goes down into subfolders and picks by
 * name, through the tests further down, what is handed to atomic_file for removal. The
 * `share_files` flag chooses the naming scheme: copies and staging files in the library proper,
 * share files under the hidden thumbnails. What cannot be opened, read or removed is passed over
 * and not counted.
 */
#include "core/import/sweep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/util/atomic_file.h"
#include "core/util/unique_fd.h"
#include "core/util/uuid.h"

namespace vornelic::import::sweep {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSaveCopyPrefix = ".save-copy-";
constexpr std::size_t kUuidChars = 36;

std::size_t sweep_dir(const fs::path& dir, bool share_files, int depth) {
  if (depth > 64) return 0;
  util::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd.valid()) return 0;
  std::size_t removed = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    const auto status = it->symlink_status(type_ec);
    if (type_ec) continue;
    if (fs::is_directory(status)) {
      // The hidden area holds only thumbnails of imports; everything else in it belongs to others.
      if (depth == 0 && name == ".vornelic") {
        // Depth 2, since the path goes down two levels at once; the flag turns true here and stays
        // so for everything below.
        removed += sweep_dir(it->path() / "thumbnails", true, depth + 2);
        continue;
      }
      removed += sweep_dir(it->path(), share_files, depth + 1);
      continue;
    }
    if (!fs::is_regular_file(status)) continue;
    const bool temporary =
        share_files ? is_share_temporary(name) : is_copy_temporary(name) || is_save_copy_staging(name);
    // Removal is relative to the folder opened above, and an error counts the same as nothing
    // removed.
    if (temporary && util::atomic_file::remove_unlocked(dir_fd.get(), name).value_or(false)) ++removed;
  }
  return removed;
}

}  // namespace

bool is_copy_temporary(std::string_view name) {
  const auto stem = util::atomic_file::temporary_stem(name);
  return stem && stem->empty();
}

bool is_share_temporary(std::string_view name) {
  const auto stem = util::atomic_file::temporary_stem(name);
  return stem && !stem->empty();
}

bool is_save_copy_staging(std::string_view name) {
  if (!name.starts_with(kSaveCopyPrefix)) return false;
  name.remove_prefix(kSaveCopyPrefix.size());
  // At least 38 characters must follow the prefix: 36 for the UUID, the dash and one of the name.
  // A bare "<uuid>-" has 37 and is refused.
  if (name.size() < kUuidChars + 2 || name[kUuidChars] != '-') return false;
  const auto id = name.substr(0, kUuidChars);
  return Uuid::parse(id).has_value() && id.find_first_of("{}") == std::string_view::npos;
}

std::size_t remove_save_copy_leftovers(int dir_fd) {
  return util::atomic_file::remove_unlocked_matching(dir_fd, is_save_copy_staging).value_or(0);
}

std::size_t remove_stale_temporaries(const fs::path& root) { return sweep_dir(root, false, 0); }

}  // namespace vornelic::import::sweep
