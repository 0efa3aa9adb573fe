#include "core/util/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/util/unique_fd.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tmpfs.h"

namespace vornelic::util::atomic_file {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

IoError eio() { return IoError::from_errno(EIO); }

// A hook that fails one step once with `cause`.
StepHook failing(Step failed, IoError cause) {
  return [failed, cause](Step step, int, const std::string&) -> std::optional<IoError> {
    if (step == failed) return cause;
    return std::nullopt;
  };
}

TEST(AtomicFile, ReplacesTheWholeFileWithTheModeDespiteTheUmaskAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path target = dir / "settings.json";
  write_text(target, "old contents that are longer than the new ones");
  const mode_t old_umask = ::umask(077);
  auto w = write_file(target, "new", {.mode = 0644});
  ::umask(old_umask);
  ASSERT_TRUE(w) << w.error().display();
  EXPECT_EQ(read_text(target), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

// Each step in order, the file flushed before its rename and the folder after:
// at the rename the temporary already holds every byte.
TEST(AtomicFile, FlushesTheCompleteFileBeforeTheRenameAndTheFolderAfter) {
  TempDir dir;
  const fs::path target = dir / "library.json";
  const std::string content(200'000, 'x');
  std::vector<Step> steps;
  std::string at_rename;
  ScopedStepHook hook([&](Step step, int dir_fd, const std::string& temp) -> std::optional<IoError> {
    steps.push_back(step);
    if (step == Step::rename) at_rename = read_text(dir.path() / temp);
    EXPECT_TRUE(temp.starts_with("library.json.tmp-")) << temp;
    EXPECT_GE(dir_fd, 0);
    return std::nullopt;
  });
  ASSERT_TRUE(write_file(target, content));
  EXPECT_EQ(steps, (std::vector<Step>{Step::create_temp, Step::write, Step::sync_file, Step::rename, Step::sync_folder}));
  EXPECT_EQ(at_rename.size(), content.size());
  EXPECT_EQ(read_text(target), content);
}

// Whatever step fails before the rename, the old file stays as it was and no
// temporary is left; only a failed folder flush comes after the new file is in place.
TEST(AtomicFile, AFailedStepLeavesTheOldFileAndNoTemporary) {
  struct Case {
    const char* name;
    StepHook hook;
    std::function<void(const fs::path& target)> arrange;  // a real fault in the way
    WriteOptions options;
    Step step;
    std::errc cause;
  };
  const Case cases[] = {
      {"write fails", failing(Step::write, eio()), {}, {}, Step::write, std::errc::io_error},
      {"file flush fails", failing(Step::sync_file, eio()), {}, {}, Step::sync_file, std::errc::io_error},
      {"rename fails", failing(Step::rename, eio()), {}, {}, Step::rename, std::errc::io_error},
      {"creation fails", failing(Step::create_temp, IoError::from_errno(ENOSPC)), {}, {}, Step::create_temp,
       std::errc::no_space_on_device},
      {"a file there is never replaced", {}, {}, {.replace = Replace::never}, Step::rename, std::errc::file_exists},
      {"the folder flush fails", failing(Step::sync_folder, eio()), {}, {}, Step::sync_folder, std::errc::io_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = dir / "device.json";
    write_text(target, "old");
    std::optional<ScopedStepHook> hook;
    if (c.hook) hook.emplace(c.hook);
    auto w = write_file(target, "new", c.options);
    hook.reset();
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().step(), c.step);
    EXPECT_EQ(w.error().cause().code, c.cause);
    EXPECT_EQ(w.error().in_place(), c.step == Step::sync_folder);
    EXPECT_EQ(read_text(target), c.step == Step::sync_folder ? "new" : "old");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"device.json"});
  }
}

TEST(AtomicFile, ErrorsNameTheStepAndTheTemporaryOrTheFolder) {
  TempDir dir;
  const fs::path target = dir / "missing" / "config.json";
  auto no_folder = write_file(target, "x");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().step(), Step::open_folder);
  EXPECT_EQ(no_folder.error().display(),
            "could not open the folder " + (dir / "missing").string() + ": No such file or directory (os error 2)");

  // A folder in the target's place: the rename is refused and the temporary goes.
  fs::create_directories(dir / "taken.json" / "inside");
  auto refused = write_file(dir / "taken.json", "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step(), Step::rename);
  EXPECT_EQ(refused.error().path().parent_path(), dir.path());
  EXPECT_TRUE(refused.error().path().filename().string().starts_with("taken.json.tmp-"));
  EXPECT_TRUE(refused.error().display().starts_with("could not rename into place the temporary file " +
                                                    (dir / "taken.json.tmp-").string()))
      << refused.error().display();
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken.json"});
}

// A full disk part-way through: the write is refused and nothing partial stays.
TEST(AtomicFile, AFullDiskLeavesNoPartialFile) {
  TempDir dir;
  testing::ScopedTmpfs full(dir / "full", 64 * 1024);
  if (!full.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  const fs::path target = full.path() / "cache.bin";
  write_text(target, "old");
  auto w = write_file(target, std::string(256 * 1024, 'z'));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().step(), Step::write);
  EXPECT_EQ(w.error().cause().code, std::errc::no_space_on_device);
  EXPECT_EQ(read_text(target), "old");
  EXPECT_EQ(names_in(full.path()), std::vector<std::string>{"cache.bin"});
}

// Whether another open file description can take the lock now (as a sweep would).
bool lockable(int dir_fd, const std::string& name) {
  UniqueFd other(::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC));
  return other.valid() && ::flock(other.get(), LOCK_EX | LOCK_NB) == 0;
}

Result<void, Error> write_locked(const fs::path& dir, const std::string& name, std::string_view bytes) {
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto temp = VORNELIC_TRY(Temporary::create(folder.get(), dir, {.stem = name, .lock = true}));
  VORNELIC_TRY_VOID(temp.write(bytes));
  VORNELIC_TRY_VOID(temp.sync());
  VORNELIC_TRY_VOID(temp.rename_to(name, Replace::never));
  return temp.sync_folder();
}

// The lock is taken before anything is written and let go only after the
// rename, so a sweep never finds the temporary of a write in progress unlocked.
TEST(AtomicFileLock, IsHeldFromTheFirstWriteUntilTheNameIsFinal) {
  TempDir dir;
  std::vector<std::pair<Step, bool>> seen;
  {
    ScopedStepHook hook([&](Step step, int dir_fd, const std::string& temp) -> std::optional<IoError> {
      if (step != Step::create_temp) seen.emplace_back(step, lockable(dir_fd, temp));
      return std::nullopt;
    });
    ASSERT_TRUE(write_locked(dir.path(), "a.webp", "pixels"));
  }
  const std::vector<std::pair<Step, bool>> expected{
      {Step::lock, true}, {Step::write, false}, {Step::sync_file, false}, {Step::rename, false}, {Step::sync_folder, false}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(read_text(dir / "a.webp"), "pixels");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.webp"});
}

// A sweep that removes the fresh temporary in the moment before it is locked
// costs the writer a second temporary, not the write.
TEST(AtomicFileLock, ATemporarySweptBeforeItsLockIsMadeAgain) {
  TempDir dir;
  int swept = 0;
  {
    ScopedStepHook hook([&](Step step, int dir_fd, const std::string& temp) -> std::optional<IoError> {
      if (step == Step::lock && swept++ == 0) {
        EXPECT_EQ(::unlinkat(dir_fd, temp.c_str(), 0), 0);
      }
      return std::nullopt;
    });
    ASSERT_TRUE(write_locked(dir.path(), "b.webp", "pixels"));
  }
  EXPECT_EQ(swept, 2);
  EXPECT_EQ(read_text(dir / "b.webp"), "pixels");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"b.webp"});
}

// A file system without locks has no sweep that could take one either: the
// write goes on. Any other lock failure fails it and leaves nothing.
TEST(AtomicFileLock, ALockFailureFailsTheWriteUnlessTheFileSystemHasNoLocks) {
  const struct {
    int err;
    bool written;
  } cases[] = {{ENOLCK, true}, {EOPNOTSUPP, true}, {EIO, false}, {ENOMEM, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    TempDir dir;
    ScopedStepHook hook(failing(Step::lock, IoError::from_errno(c.err)));
    auto w = write_locked(dir.path(), "c.webp", "pixels");
    EXPECT_EQ(w.has_value(), c.written);
    if (!w) {
      EXPECT_EQ(w.error().step(), Step::lock);
    }
    EXPECT_EQ(names_in(dir.path()), c.written ? std::vector<std::string>{"c.webp"} : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace vornelic::util::atomic_file
