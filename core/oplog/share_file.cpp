#include "core/oplog/share_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <optional>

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

namespace {

IoError taken(const fs::path& shown_dir, std::string_view name) {
  return IoError::with_text(std::errc::file_exists,
                            library::display_path(shown_dir / name) + " is already on the share");
}

IoError no_name(const fs::path& shown_dir, std::string_view name) {
  return IoError::with_text(std::errc::invalid_argument,
                            library::display_path(shown_dir / name) + " has no directory and file name");
}

// The steps before the flush: the name is free, and the temporary is made and
// written. It is locked until after the rename, so that a sweep of interrupted
// writes (on this device or another) leaves it alone; it goes when a step fails.
Result<Temporary, IoError> stage(int dir, const fs::path& shown_dir, const std::string& target,
                                 std::string_view content) {
  struct stat st {};
  if (::fstatat(dir, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return fail(taken(shown_dir, target));
  auto temp = VORNELIC_TRY(cause_only(Temporary::create(dir, shown_dir, {.stem = target, .lock = true})));
  VORNELIC_TRY_VOID(cause_only(temp.write(content)));
  return temp;
}

// The flushed temporary takes its name, never replacing a file.
Result<void, IoError> publish(Temporary& temp, const fs::path& shown_dir, const std::string& target) {
  if (auto r = temp.rename_to(target, Replace::never); !r) {
    if (r.error().cause().code == std::errc::file_exists) return fail(taken(shown_dir, target));
    return fail(r.error().cause());
  }
  return {};
}

// fsync of a folder; one that cannot be flushed (EINVAL) counts as flushed.
bool sync_folder(int fd) {
  int r;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  return r == 0 || errno == EINVAL;
}

Result<WriteOutcome, IoError> outcome_of(Result<void, IoError> written) {
  if (written) return WriteOutcome::Written;
  if (written.error().code == std::errc::file_exists) return WriteOutcome::AlreadyThere;
  return fail(std::move(written).error());
}

}  // namespace

Result<void, IoError> write_new(const fs::path& root, std::string_view relative_dir, std::string_view name,
                                std::string_view content) {
  const fs::path shown_dir = root / relative_dir;
  if (!is_file_name(name)) return fail(no_name(shown_dir, name));
  util::UniqueFd dir = VORNELIC_TRY(create_dir(root, relative_dir));
  const std::string target(name);
  auto temp = VORNELIC_TRY(stage(dir.get(), shown_dir, target, content));
  VORNELIC_TRY_VOID(cause_only(temp.sync()));
  VORNELIC_TRY_VOID(publish(temp, shown_dir, target));
  // The file stands complete under its name once the rename is done; a folder
  // that cannot be flushed (some network file systems) changes nothing of that,
  // and reporting a failure now would have the caller write it again.
  (void)temp.sync_folder();
  return {};
}

Result<WriteOutcome, IoError> write_new_at(const fs::path& root, std::string_view relative_dir, std::string_view name,
                                           std::string_view content) {
  return outcome_of(write_new(root, relative_dir, name, content));
}

namespace {

// Files open at once in a batch: each holds a descriptor (and its lock) from
// its write to its rename.
constexpr std::size_t kRound = 256;

}  // namespace

void one_by_one(std::size_t count, const std::function<void(std::size_t)>& one) {
  for (std::size_t i = 0; i < count; ++i) one(i);
}

std::vector<Result<WriteOutcome, IoError>> write_new_batch(const fs::path& root, std::span<const NewFile> files,
                                                           const ForEach& for_each) {
  const std::size_t n = files.size();
  // Each folder is opened (and made) once for the batch.
  std::map<std::string_view, std::size_t> folder_index;
  std::vector<std::string_view> folder_names;
  std::vector<std::size_t> folder_of(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto [it, fresh] = folder_index.try_emplace(files[i].relative_dir, folder_names.size());
    if (fresh) folder_names.push_back(files[i].relative_dir);
    folder_of[i] = it->second;
  }
  std::vector<std::optional<Result<util::UniqueFd, IoError>>> folders(folder_names.size());
  for_each(folders.size(), [&](std::size_t f) { folders[f] = create_dir(root, folder_names[f]); });

  // Each file is flushed before it takes its name, as write_new does; only the
  // folders' flushes wait for the end of the batch, one per folder. The files of
  // a round are all written, and their write-back started, before the first is
  // flushed: their flushes then find most of their blocks and their records in
  // the file system's journal already on the way to the disk, instead of each
  // waiting for a journal commit of its own.
  std::vector<std::optional<Result<WriteOutcome, IoError>>> ends(n);
  std::vector<std::atomic<bool>> renamed_in(folders.size());
  std::vector<std::optional<Temporary>> temps(std::min(n, kRound));
  for (std::size_t round = 0; round < n; round += kRound) {
    const std::size_t count = std::min(kRound, n - round);
    for_each(count, [&](std::size_t k) {
      const std::size_t i = round + k;
      const NewFile& file = files[i];
      const fs::path shown_dir = root / file.relative_dir;
      const auto& folder = *folders[folder_of[i]];
      if (!is_file_name(file.name)) return void(ends[i] = fail(no_name(shown_dir, file.name)));
      if (!folder) return void(ends[i] = fail(folder.error()));
      auto temp = stage(folder->get(), shown_dir, std::string(file.name), file.content);
      if (!temp) return void(ends[i] = outcome_of(fail(std::move(temp).error())));
      // Only a hint: the flush below is what makes the file durable.
      (void)::sync_file_range(temp->fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
      temps[k].emplace(std::move(*temp));
    });
    for_each(count, [&](std::size_t k) {
      const std::size_t i = round + k;
      if (!temps[k]) return;
      const fs::path shown_dir = root / files[i].relative_dir;
      ends[i] = [&]() -> Result<WriteOutcome, IoError> {
        VORNELIC_TRY_VOID(cause_only(temps[k]->sync()));
        return outcome_of(publish(*temps[k], shown_dir, std::string(files[i].name)));
      }();
      temps[k].reset();  // its lock and descriptor go now
      if (*ends[i] && **ends[i] == WriteOutcome::Written) renamed_in[folder_of[i]].store(true);
    });
  }
  // (See write_new on a folder that cannot be flushed.)
  std::vector<std::size_t> flushed;
  for (std::size_t f = 0; f < folders.size(); ++f)
    if (renamed_in[f].load()) flushed.push_back(f);
  for_each(flushed.size(), [&](std::size_t k) { (void)sync_folder(folders[flushed[k]]->value().get()); });

  std::vector<Result<WriteOutcome, IoError>> out;
  out.reserve(n);
  for (auto& end : ends) out.push_back(std::move(*end));
  return out;
}

}  // namespace vornelic::oplog::share_file
