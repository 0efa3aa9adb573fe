#pragma once
// Files written whole: a reader, another device or a power loss sees the old
// file (or none) or the complete new one, never a partial file. The bytes go to
// a temporary of a unique name in the target's own folder ("<stem>.tmp-<uuid>",
// so two writers of one file, here or on another device, never write into each
// other's temporary), which is flushed, renamed into place and followed by a
// flush of the folder. Every failure before the rename removes the temporary.
//
//   write_file  the whole step for bytes in memory (settings, manifests, caches)
//   Temporary   the steps one by one, for content that is streamed or copied
//               and for the share-file writer, which renames without replacing
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/util/io_error.h"
#include "core/util/result.h"
#include "core/util/unique_fd.h"

namespace vornelic::util::atomic_file {

// The step of a write, in the order they run.
enum class Step { open_folder, create_temp, lock, write, sync_file, rename, sync_folder };

// The fixed text of a step's failure, e.g. "could not flush the temporary file".
std::string_view step_text(Step step);

class Error {
 public:
  Error(Step step, IoError cause, std::filesystem::path path)
      : step_(step), cause_(std::move(cause)), path_(std::move(path)) {}

  Step step() const { return step_; }
  const IoError& cause() const { return cause_; }
  // The temporary file, or the folder when it could not be opened or flushed.
  const std::filesystem::path& path() const { return path_; }
  // Only the folder's flush failed: the new content stands under its name
  // already, it is just not yet known to survive a power loss.
  bool in_place() const { return step_ == Step::sync_folder; }
  // "<step text> <path>: <cause>".
  std::string display() const;

 private:
  Step step_;
  IoError cause_;
  std::filesystem::path path_;
};

enum class Replace { existing, never };

struct TempOptions {
  std::string stem{};            // the temporary is "<stem>.tmp-<uuid>"
  std::optional<mode_t> mode{};  // applied with fchmod, so the umask does not narrow it
  // An exclusive flock held from creation until after the rename: the sweeps of
  // interrupted writes (import::sweep) leave a locked temporary alone.
  bool lock = false;
};

// A temporary file being written in a folder. Destroying it before a successful
// rename removes it; after the rename it only closes (and so unlocks) it.
class Temporary {
 public:
  // Creates the temporary exclusively (no link followed) beside `dir_fd`'s
  // entries; `shown_dir` names that folder in errors. With a lock, a sweep that
  // removed the file between its creation and the lock is noticed and a fresh
  // temporary made.
  [[nodiscard]] static Result<Temporary, Error> create(int dir_fd, const std::filesystem::path& shown_dir,
                                                       const TempOptions& options);

  Temporary(Temporary&&) noexcept = default;
  Temporary& operator=(Temporary&&) noexcept = delete;
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  ~Temporary();

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  std::filesystem::path path() const { return shown_dir_ / name_; }

  [[nodiscard]] Result<void, Error> write(std::string_view bytes);
  // fsync of the file.
  [[nodiscard]] Result<void, Error> sync();
  // Renames the flushed temporary to `target` in the same folder, then closes
  // it: the lock is let go only once the name is final. Replace::never refuses
  // an existing target (the cause is then "file exists").
  [[nodiscard]] Result<void, Error> rename_to(const std::string& target, Replace replace);
  // fsync of the folder, so that the rename survives a power loss; a file system
  // that cannot flush folders (EINVAL) counts as flushed.
  [[nodiscard]] Result<void, Error> sync_folder();

 private:
  Temporary(UniqueFd dir, std::filesystem::path shown_dir, std::string name, UniqueFd fd)
      : dir_(std::move(dir)), shown_dir_(std::move(shown_dir)), name_(std::move(name)), fd_(std::move(fd)) {}
  Error error(Step step, IoError cause) const;

  UniqueFd dir_;  // a duplicate of the caller's folder descriptor
  std::filesystem::path shown_dir_;
  std::string name_;
  UniqueFd fd_;
  bool renamed_ = false;
};

// The sweeps' half of the lock: removes the temporary `name` of the folder
// `dir_fd` unless its writer still holds it. The lock is taken on the open file
// and the name removed only if it still names that file; true when it went,
// false when it is held, gone, a link or no regular file, or when the file
// system has no locks (its writers could not lock either).
[[nodiscard]] Result<bool, IoError> remove_unlocked(int dir_fd, const std::string& name);

// The stem of a temporary's name ("<stem>.tmp-<uuid>", the stem possibly
// empty); none for any other name.
std::optional<std::string_view> temporary_stem(std::string_view name);

// remove_unlocked for every entry of the folder `dir_fd` whose name `matches`
// (the folder only, nothing below it); gives how many went. An entry that
// cannot be removed is left for the next sweep.
[[nodiscard]] Result<std::size_t, IoError> remove_unlocked_matching(int dir_fd,
                                                                    const std::function<bool(std::string_view)>& matches);

struct WriteOptions {
  std::optional<mode_t> mode{};  // see TempOptions
  Replace replace = Replace::existing;
};

// Writes `bytes` as `target` through a temporary beside it: create, write all,
// fsync, rename, fsync the folder. The folder must exist. On a failure before
// the rename the old target is untouched and no temporary is left.
[[nodiscard]] Result<void, Error> write_file(const std::filesystem::path& target, std::string_view bytes,
                                             const WriteOptions& options = {});

// The same result with the failed step's cause as its error, for writers
// whose own errors are IoError.
template <typename T>
[[nodiscard]] Result<T, IoError> cause_only(Result<T, Error>&& result) {
  if (!result) return fail(result.error().cause());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// A test seam: while set, called before each step of every write in the
// process with the folder and the temporary's name; an error it returns fails
// that step as the system call would have. The program never sets it.
using StepHook = std::function<std::optional<IoError>(Step step, int dir_fd, const std::string& temp_name)>;

class ScopedStepHook {
 public:
  explicit ScopedStepHook(StepHook hook);
  ~ScopedStepHook();
  ScopedStepHook(const ScopedStepHook&) = delete;
  ScopedStepHook& operator=(const ScopedStepHook&) = delete;
};

}  // namespace vornelic::util::atomic_file
