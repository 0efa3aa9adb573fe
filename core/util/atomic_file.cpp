/*
 * Replaces files by writing a temporary, flushing it and renaming it, and sweeps up the
 * temporaries that interrupted writes leave behind. write_file runs the chain create, write, sync,
 * rename_to, sync_folder on one Temporary, whose destructor removes the file if the chain stops
 * before the rename. Writers and sweeps meet through flock: create locks and then checks that the
 * name still stands, while remove_unlocked locks and then checks before it unlinks. The steps of a
 * Temporary also ask a process-wide hook first, which can make them fail.
 */
#include "core/util/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "core/util/file_io.h"
#include "core/util/uuid.h"
#include "core/util/worker_check.h"

namespace vornelic::util::atomic_file {
namespace {

namespace fs = std::filesystem;

// A sweep can remove a fresh temporary in the moment before it is locked; a
// writer that keeps losing it that way gives up rather than loop.
constexpr int kCreateAttempts = 4;

std::mutex g_hook_mutex;
std::shared_ptr<const StepHook> g_hook;
std::atomic<bool> g_hook_set{false};

std::optional<IoError> hooked(Step step, int dir_fd, const std::string& name) {
  // Without a hook, a step costs one atomic load and no mutex.
  if (!g_hook_set.load(std::memory_order_acquire)) return std::nullopt;
  std::shared_ptr<const StepHook> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    // The copy keeps the hook alive once the mutex is released, so it runs outside the lock and
    // may be cleared meanwhile. If it was cleared before the copy, the pointer is null and the
    // step goes ahead.
    hook = g_hook;
  }
  return hook ? (*hook)(step, dir_fd, name) : std::nullopt;
}

// Repeats a call that a signal interrupted; any other failure returns with errno still set for the
// caller.
int retrying(int (*call)(int), int fd) {
  int r;
  do {
    r = call(fd);
  } while (r != 0 && errno == EINTR);
  return r;
}

// Waits until the lock is free, so a writer can block here while a sweep holds its new file.
int lock_exclusive(int fd) {
  int r;
  do {
    r = ::flock(fd, LOCK_EX);
  } while (r != 0 && errno == EINTR);
  return r;
}

// File systems without locks (NFS without its lock service, some FUSE ones):
// a sweep there cannot take a lock either and so leaves every temporary alone.
bool locks_unsupported(const std::error_code& code) {
  return code == std::errc::no_lock_available || code == std::errc::operation_not_supported ||
         code == std::errc::function_not_supported || code == std::errc::invalid_argument;
}

// Whether `name` in the folder still is the open file `fd`.
bool still_named(int dir_fd, const std::string& name, int fd) {
  struct stat named {}, opened {};
  return ::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &opened) == 0 &&
         named.st_ino == opened.st_ino && named.st_dev == opened.st_dev;
}

std::string shown(const fs::path& path) { return lossy_utf8(path.string()); }

}  // namespace

std::string_view step_text(Step step) {
  switch (step) {
    case Step::open_folder: return "could not open the folder";
    case Step::create_temp: return "could not create the temporary file";
    case Step::lock: return "could not lock the temporary file";
    case Step::write: return "could not write the temporary file";
    case Step::sync_file: return "could not flush the temporary file";
    case Step::rename: return "could not rename into place the temporary file";
    case Step::sync_folder: return "could not flush the folder";
  }
  return "could not write";
}

std::string Error::display() const {
  return std::string(step_text(step_)) + " " + shown(path_) + ": " + cause_.display();
}

Result<Temporary, Error> Temporary::create(int dir_fd, const fs::path& shown_dir, const TempOptions& options) {
  expect_off_main_body("a file written");
  // The Temporary needs the folder for its rename, flush and removal, so it holds a duplicate and
  // the caller may close its own descriptor.
  UniqueFd dir(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!dir.valid()) return fail(Error(Step::open_folder, IoError::last(), shown_dir));
  for (int attempt = 1;; ++attempt) {
    std::string name = options.stem + ".tmp-" + Uuid::new_v4().to_string();
    auto failed = [&](Step step, IoError cause) { return fail(Error(step, std::move(cause), shown_dir / name)); };
    if (auto injected = hooked(Step::create_temp, dir.get(), name)) return failed(Step::create_temp, *injected);
    // O_EXCL makes an existing name an error instead of opening someone else's file. Without a
    // given mode, 0666 is narrowed by the umask as usual.
    UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                         options.mode.value_or(0666)));
    if (!fd.valid()) return failed(Step::create_temp, IoError::last());
    // From here on, returning a failure destroys `temp`, which removes the file.
    Temporary temp(std::move(dir), shown_dir, name, std::move(fd));
    if (options.mode && ::fchmod(temp.fd(), *options.mode) != 0) return failed(Step::create_temp, IoError::last());
    if (!options.lock) return temp;

    // An injected error takes the same path as a real one, so an "unsupported" code from the hook
    // also yields an unlocked temporary.
    std::optional<IoError> lock_error = hooked(Step::lock, temp.dir_.get(), name);
    if (!lock_error && lock_exclusive(temp.fd()) != 0) lock_error = IoError::last();
    if (lock_error && locks_unsupported(lock_error->code)) return temp;
    if (lock_error) return failed(Step::lock, *lock_error);
    // A sweep may lock and unlink the new file before this writer gets the lock. The writer would
    // then hold a nameless file that it could never rename, so the name is checked after locking.
    if (still_named(temp.dir_.get(), name, temp.fd())) return temp;
    // A sweep took it before the lock: the name is no longer ours to remove.
    temp.renamed_ = true;
    // The folder descriptor moved into `temp` above and is taken back for the next round.
    dir = std::move(temp.dir_);
    if (attempt == kCreateAttempts)
      return failed(Step::lock, IoError::with_text(std::errc::no_such_file_or_directory,
                                                   "removed by a sweep before it could be locked"));
  }
}

Temporary::~Temporary() {
  // An object that was moved from no longer holds the folder, so it removes nothing. After a
  // rename the old name is not ours, and unlinking it could hit another file.
  if (!renamed_ && dir_.valid() && !name_.empty()) ::unlinkat(dir_.get(), name_.c_str(), 0);
  // Closing drops the lock, after the name is final or gone.
  fd_.reset();
}

Error Temporary::error(Step step, IoError cause) const { return Error(step, std::move(cause), path()); }

Result<void, Error> Temporary::write(std::string_view bytes) {
  if (auto injected = hooked(Step::write, dir_.get(), name_)) return fail(error(Step::write, *injected));
  if (auto written = write_all(fd_.get(), bytes); !written) return fail(error(Step::write, written.error()));
  return {};
}

// Call this before rename_to, which does not check for it: otherwise a power loss could keep the
// new name but lose the bytes.
Result<void, Error> Temporary::sync() {
  if (auto injected = hooked(Step::sync_file, dir_.get(), name_)) return fail(error(Step::sync_file, *injected));
  if (retrying(::fsync, fd_.get()) != 0) return fail(error(Step::sync_file, IoError::last()));
  return {};
}

// Both names are resolved in the same folder, so the rename stays within one file system and is
// atomic. On failure renamed_ stays false and the destructor still removes the temporary. After
// success fd() is no longer usable.
Result<void, Error> Temporary::rename_to(const std::string& target, Replace replace) {
  if (auto injected = hooked(Step::rename, dir_.get(), name_)) return fail(error(Step::rename, *injected));
  if (replace == Replace::never) {
    if (auto r = rename_noreplace_at(dir_.get(), name_, dir_.get(), target); !r)
      return fail(error(Step::rename, r.error()));
  } else if (::renameat(dir_.get(), name_.c_str(), dir_.get(), target.c_str()) != 0) {
    return fail(error(Step::rename, IoError::last()));
  }
  renamed_ = true;
  // The file was flushed before the rename, so closing it cannot lose a write
  // any more; its result says nothing about the file now in place.
  fd_.reset();
  return {};
}

// Uses the folder descriptor, which stays open after rename_to has closed the file. A failure here
// leaves the renamed file in place.
Result<void, Error> Temporary::sync_folder() {
  auto failed = [&](IoError cause) { return fail(Error(Step::sync_folder, std::move(cause), shown_dir_)); };
  if (auto injected = hooked(Step::sync_folder, dir_.get(), name_)) return failed(*injected);
  if (retrying(::fsync, dir_.get()) != 0 && errno != EINVAL) return failed(IoError::last());
  return {};
}

Result<bool, IoError> remove_unlocked(int dir_fd, const std::string& name) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has a matching name. A symbolic link
  // fails with ELOOP because of O_NOFOLLOW.
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ELOOP) return false;
    return fail(IoError::last());
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return fail(IoError::last());
  if (!S_ISREG(opened.st_mode)) return false;
  // Does not wait: a held lock means the writer is still at work, so the file is left alone.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const IoError cause = IoError::last();
    if (cause.code == std::errc::operation_would_block || cause.code == std::errc::interrupted ||
        locks_unsupported(cause.code))
      return false;
    return fail(cause);
  }
  struct stat named {};
  // The name is looked up again under the lock. A writer may have renamed the file since the open,
  // or another file may have taken the name; only the file that was locked may go.
  if (::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return fail(IoError::last());
  }
  if (named.st_ino != opened.st_ino || named.st_dev != opened.st_dev) return false;
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0) {
    if (errno == ENOENT) return false;
    return fail(IoError::last());
  }
  return true;
}

std::optional<std::string_view> temporary_stem(std::string_view name) {
  constexpr std::string_view kMarker = ".tmp-";
  constexpr std::size_t kUuidChars = 36;
  if (name.size() < kMarker.size() + kUuidChars) return std::nullopt;
  // Counted from the end, so the stem may itself contain the marker. "a.txt.tmp-" plus 36
  // characters is 46 long, and 46 - 36 - 5 = 5 leaves "a.txt".
  const std::size_t stem = name.size() - kUuidChars - kMarker.size();
  const std::string_view tail = name.substr(stem + kMarker.size());
  if (name.substr(stem, kMarker.size()) != kMarker || !Uuid::parse(tail) ||
      tail.find_first_of("{}") != std::string_view::npos)
    return std::nullopt;
  return name.substr(0, stem);
}

Result<std::size_t, IoError> remove_unlocked_matching(int dir_fd, const std::function<bool(std::string_view)>& matches) {
  // fdopendir takes the descriptor it is given: a duplicate, so the caller's stays open.
  UniqueFd listing(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!listing.valid()) return fail(IoError::last());
  DIR* dir = ::fdopendir(listing.get());
  if (!dir) return fail(IoError::last());
  (void)listing.release();
  // From here closedir owns the descriptor, which is why `listing` had to release it. The
  // duplicate shares its read position with the caller's descriptor, so the listing is rewound to
  // start at the first entry.
  std::unique_ptr<DIR, int (*)(DIR*)> owned(dir, ::closedir);
  ::rewinddir(dir);
  // Names are collected first and removed afterwards, so the folder does not change while it is
  // being read.
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) return fail(IoError::last());
      break;
    }
    const std::string_view name(entry->d_name);
    if (name != "." && name != ".." && matches(name)) names.emplace_back(name);
  }
  std::size_t removed = 0;
  // Failures and files left alone both count as not removed, and the loop goes on to the next
  // name.
  for (const std::string& name : names)
    if (remove_unlocked(dir_fd, name).value_or(false)) ++removed;
  return removed;
}

Result<void, Error> write_file(const fs::path& target, std::string_view bytes, const WriteOptions& options) {
  const fs::path folder = target.parent_path();
  // A bare file name such as "a.txt" has no parent path, so the current folder is opened.
  UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail(Error(Step::open_folder, IoError::last(), folder));
  const std::string name = target.filename().string();
  auto temp = VORNELIC_TRY(Temporary::create(dir.get(), folder, {.stem = name, .mode = options.mode}));
  // Each of these returns early on failure, which destroys `temp` and so removes the temporary.
  VORNELIC_TRY_VOID(temp.write(bytes));
  VORNELIC_TRY_VOID(temp.sync());
  VORNELIC_TRY_VOID(temp.rename_to(name, options.replace));
  return temp.sync_folder();
}

ScopedStepHook::ScopedStepHook(StepHook hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::make_shared<const StepHook>(std::move(hook));
  // Stored after the hook itself; the release pairs with the acquire in hooked().
  g_hook_set.store(true, std::memory_order_release);
}

// Clears the hook instead of restoring an earlier one, so scopes must not be nested. A step that
// has already copied the hook may still call it after this returns.
ScopedStepHook::~ScopedStepHook() {
  std::lock_guard lock(g_hook_mutex);
  g_hook.reset();
  g_hook_set.store(false, std::memory_order_release);
}

}  // namespace vornelic::util::atomic_file
