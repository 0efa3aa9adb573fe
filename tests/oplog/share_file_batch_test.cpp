#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/import/sweep.h"
#include "core/oplog/share_file.h"
#include "core/util/atomic_file.h"
#include "tests/support/crash_child.h"
#include "tests/support/temp_dir.h"

namespace vornelic::oplog::share_file {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;
using util::atomic_file::ScopedStepHook;
using util::atomic_file::Step;

constexpr const char* kRootVar = "VORNELIC_SHARE_BATCH_CRASH_ROOT";
constexpr int kCrashFiles = 200;

// Every entry below `dir` whose name marks a temporary.
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().find(".tmp-") != std::string::npos) out.push_back(e.path().string());
  return out;
}

// Runs the batch on four threads, as the artifact writer spreads it.
void on_four_threads(std::size_t count, const std::function<void(std::size_t)>& one) {
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (std::size_t i = t; i < count; i += 4) one(i);
    });
  for (auto& thread : threads) thread.join();
}

std::string crash_name(int i) { return "f" + std::to_string(i) + ".cbor"; }
// Where the sweep of interrupted writes looks for share temporaries.
std::string crash_dir(int i) { return ".vornelic/thumbnails/0" + std::to_string(i % 7); }
std::string crash_content(int i) { return std::string(100 + i, static_cast<char>('a' + i % 26)); }

std::vector<Result<WriteOutcome, IoError>> write_crash_batch(const fs::path& root) {
  std::vector<std::string> dirs, names, contents;
  for (int i = 0; i < kCrashFiles; ++i) {
    dirs.push_back(crash_dir(i));
    names.push_back(crash_name(i));
    contents.push_back(crash_content(i));
  }
  std::vector<NewFile> files;
  for (int i = 0; i < kCrashFiles; ++i) files.push_back({dirs[i], names[i], contents[i]});
  return write_new_batch(root, files, on_four_threads);
}

// Each file fails alone: a write, a flush or a rename that fails, a name taken
// before, a name that is none. The others are published, what was there stays,
// and no temporary is left.
TEST(ShareFileBatch, OneFileFailingCostsOnlyThatFileAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / ".vornelic/derived/b");
  write_text(root / ".vornelic/derived/b/taken", "theirs");
  struct Case {
    std::string dir, name, content;
    std::optional<Step> fails_at;  // the hook fails this step of this file's temporary
    std::optional<std::errc> error;
    bool already_there = false;
  };
  const std::vector<Case> cases = {
      {".vornelic/derived/a", "one", "1", {}, {}},
      {".vornelic/derived/a", "write", "2", Step::write, std::errc::io_error},
      {".vornelic/derived/b", "flush", "3", Step::sync_file, std::errc::io_error},
      {".vornelic/derived/b", "rename", "4", Step::rename, std::errc::io_error},
      {".vornelic/derived/b", "taken", "mine", {}, {}, true},
      {".vornelic/derived/b", "..", "5", {}, std::errc::invalid_argument},
      {".vornelic/derived/c/d", "deep", "", {}, {}},
      {".vornelic/derived/a", "two", "22", {}, {}},
  };
  ScopedStepHook hook([&](Step step, int, const std::string& temp) -> std::optional<IoError> {
    for (const Case& c : cases)
      if (c.fails_at == step && temp.starts_with(c.name + ".tmp-")) return IoError::from_errno(EIO);
    return std::nullopt;
  });
  std::vector<NewFile> files;
  for (const Case& c : cases) files.push_back({c.dir, c.name, c.content});
  const auto results = write_new_batch(root, files, on_four_threads);

  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const fs::path target = root / c.dir / c.name;
    if (c.error) {
      ASSERT_FALSE(results[i]) << c.name;
      EXPECT_EQ(results[i].error().code, *c.error) << c.name;
      if (c.name != "..") {
        EXPECT_FALSE(fs::exists(target)) << c.name;
      }
    } else {
      ASSERT_TRUE(results[i]) << c.name << ": " << results[i].error().display();
      EXPECT_EQ(*results[i], c.already_there ? WriteOutcome::AlreadyThere : WriteOutcome::Written) << c.name;
      EXPECT_EQ(read_text(target), c.already_there ? "theirs" : c.content) << c.name;
    }
  }
  EXPECT_EQ(temporaries(root), std::vector<std::string>{});
}

TEST(ShareFileBatch, NothingIsMadeWhenTheLibraryFolderIsMissing) {
  TempDir dir;
  const std::vector<NewFile> files = {{".vornelic/derived/a", "x", "1"}, {".vornelic/derived/b", "y", "2"}};
  const auto results = write_new_batch(dir.path(), files);
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_not_found()) << r.error().display();
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The child's part: only when the parent names the folder.
TEST(ShareFileBatchCrashChild, WritesUntilKilled) {
  const char* root = std::getenv(kRootVar);
  if (!root) GTEST_SKIP() << "runs as the crash test's child only";
  auto kill_at = testing::stop_at_named_stage();
  ScopedStepHook hook([&](Step step, int, const std::string&) -> std::optional<IoError> {
    if (step == Step::rename) kill_at("rename");
    return std::nullopt;
  });
  for (const auto& r : write_crash_batch(root)) ASSERT_TRUE(r) << r.error().display();
}

// Killed in the middle of a batch, with every file of it flushed or being
// flushed and some renamed: each name holds its whole file or nothing, the
// rest are temporaries the sweep removes, and the batch written again
// completes what is missing without touching what is there.
TEST(ShareFileBatch, AKillBeforeARenameLeavesWholeFilesAndTemporariesOnly) {
  TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / ".vornelic");
  const auto end = testing::run_crash_child(
      {.test = "ShareFileBatchCrashChild.WritesUntilKilled", .env = {{kRootVar, root.string()}}, .stage = "rename#100"});
  ASSERT_TRUE(end.killed);
  ASSERT_EQ(end.reached, "rename#100");

  int whole = 0;
  for (int i = 0; i < kCrashFiles; ++i) {
    const fs::path target = root / crash_dir(i) / crash_name(i);
    if (!fs::exists(target)) continue;
    EXPECT_EQ(read_text(target), crash_content(i)) << target;
    ++whole;
  }
  // 99 renames were let through before the 100th; the other three threads may
  // each have been on their way to one more, or to the one they were let through.
  EXPECT_GE(whole, 99 - 3);
  EXPECT_LT(whole, kCrashFiles);
  const auto left = temporaries(root);
  EXPECT_FALSE(left.empty());
  for (const auto& t : left) EXPECT_TRUE(import::sweep::is_share_temporary(fs::path(t).filename().string())) << t;
  EXPECT_EQ(import::sweep::remove_stale_temporaries(root), left.size());

  int written = 0;
  for (const auto& r : write_crash_batch(root)) {
    ASSERT_TRUE(r) << r.error().display();
    if (*r == WriteOutcome::Written) ++written;
  }
  EXPECT_EQ(written, kCrashFiles - whole);
  for (int i = 0; i < kCrashFiles; ++i) EXPECT_EQ(read_text(root / crash_dir(i) / crash_name(i)), crash_content(i));
  EXPECT_EQ(temporaries(root), std::vector<std::string>{});
}

}  // namespace
}  // namespace vornelic::oplog::share_file
