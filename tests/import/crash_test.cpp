// An import killed part-way: the test runs its own binary as a child that
// imports 200 files and stops itself with SIGKILL at a named point of the run
// (before the first file, just after a file's original got its final name,
// just after a file's row was committed), having written down that it got
// there. After reopening, the catalog is sound, every catalog row has its whole
// file, no file under a final name is partial, and the next run leaves no
// temporaries and brings in the rest, each source once.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "core/hash/content_hash.h"
#include "core/import/run.h"
#include "core/library/open.h"
#include "tests/import/import_support.h"
#include "tests/support/convergence.h"
#include "tests/support/crash_child.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/run_awaitable.h"

namespace vornelic::import {
namespace {

namespace fs = std::filesystem;
using testing_support::OpenLibrary;

constexpr int kFiles = 200;
constexpr const char* kRootVar = "VORNELIC_CRASH_ROOT";
constexpr const char* kLocalVar = "VORNELIC_CRASH_LOCAL";
constexpr const char* kSourcesVar = "VORNELIC_CRASH_SOURCES";

Result<ImportStats, library::LibraryError> import_all(std::shared_ptr<library::Library> library, const fs::path& sources,
                                                      std::function<void(std::string_view)> at_stage = {}) {
  auto queue = std::make_shared<EventQueue>(kEventQueueCapacity);
  Forwarder forwarder(queue, [](const ImportEvent&) {});
  RunRequest request;
  request.sources = {sources};
  request.cancel = compute::make_cancel_flag();
  request.events = queue;
  request.at_stage = std::move(at_stage);
  auto stats = vornelic::testing::run_awaitable(run_import(std::move(library), std::move(request)));
  forwarder.finish();
  return stats;
}

// The child's part: only when the parent names the library.
TEST(CrashChild, ImportsUntilKilled) {
  const char* root = std::getenv(kRootVar);
  if (!root) GTEST_SKIP() << "runs as the crash test's child only";
  auto device = vornelic::testing::make_device(std::getenv(kLocalVar));
  auto library = library::open::open_library(root, device.context, nullptr);
  ASSERT_TRUE(library) << library.error().display();
  auto stats = import_all(*library, std::getenv(kSourcesVar), vornelic::testing::stop_at_named_stage());
  ASSERT_TRUE(stats);
}

using Hash = std::vector<std::uint8_t>;

struct Row {
  std::string path;
  Hash hash;
};

std::vector<Row> rows_of(library::Library& library) {
  std::vector<Row> rows;
  auto conn = library.pool->acquire();
  auto st = (*conn)->prepare("SELECT original_path, original_hash FROM assets");
  while (*st->step()) rows.push_back({st->column_text(0), st->column_blob(1)});
  return rows;
}

Hash bytes_of(const hash::ContentHash& h) { return {h.bytes.begin(), h.bytes.end()}; }

// The originals under their final names (the hidden folder and hidden
// temporaries left out).
std::vector<fs::path> visible_originals(const fs::path& root) {
  std::vector<fs::path> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename().string().starts_with(".")) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out.push_back(it->path());
  }
  return out;
}

// 200 PNGs in four folders, sizes up to 1 MiB so that copies take a while.
std::set<Hash> make_sources(const vornelic::testing::TempDir& dir) {
  std::mt19937 rng(11);
  const std::string png = vornelic::testing::reference_png(dir);
  std::set<Hash> hashes;
  for (int i = 0; i < kFiles; ++i) {
    std::string body = png + std::string(rng() % (1u << 20), static_cast<char>('a' + i % 26)) + std::to_string(i);
    vornelic::testing::write_text(dir / "in" / ("folder" + std::to_string(i % 4)) / ("p" + std::to_string(i) + ".png"),
                                  body);
    hashes.insert(bytes_of(hash::ContentHash::of_bytes(body)));
  }
  return hashes;
}

TEST(CrashSafety, AKilledImportLeavesNoPartialOriginalAndNoRowWithoutItsFile) {
  vornelic::testing::TempDir fixtures;
  const std::set<Hash> source_hashes = make_sources(fixtures);
  const fs::path sources = fixtures / "in";

  struct Kill {
    const char* stage;
    // The catalog rows the killed run left: at least, and at most.
    std::size_t min_rows, max_rows;
    // Its file had its final name and no row when the run stopped.
    bool placed_without_row;
  };
  const Kill kills[] = {
      {"started", 0, 0, false},
      {"placed#1", 0, kFiles - 1, true},
      {"placed#120", 0, kFiles - 1, true},
      {"cataloged#120", 120, kFiles - 1, false},
      // Every row is in, the run's end (albums, its report) is not.
      {"cataloged#200", kFiles, kFiles, false},
  };
  for (const Kill& kill : kills) {
    SCOPED_TRACE(kill.stage);
    OpenLibrary lib;
    ASSERT_TRUE(lib.library);
    const fs::path root = lib.root();
    lib.library.reset();
    lib.host.current.reset();

    const auto end = vornelic::testing::run_crash_child({.test = "CrashChild.ImportsUntilKilled",
                                                         .env = {{kRootVar, root.string()},
                                                                 {kLocalVar, (lib.dir / "local").string()},
                                                                 {kSourcesVar, sources.string()}},
                                                         .stage = kill.stage});
    // Stopped where it was told to, so the run was cut there.
    EXPECT_TRUE(end.killed) << "exit code " << end.exit_code;
    EXPECT_EQ(end.reached, kill.stage);

    auto reopened = library::open::open_library(root, lib.device.context, nullptr);
    ASSERT_TRUE(reopened) << reopened.error().display();
    EXPECT_EQ(vornelic::testing::rows(*(*reopened)->pool, "PRAGMA integrity_check").at(0), "ok");
    const auto killed_rows = rows_of(**reopened);
    EXPECT_GE(killed_rows.size(), kill.min_rows);
    EXPECT_LE(killed_rows.size(), kill.max_rows);
    for (const auto& row : killed_rows) {
      EXPECT_TRUE(source_hashes.contains(row.hash)) << row.path;
      auto h = hash::hash_file(root / row.path);
      ASSERT_TRUE(h) << row.path << " has a row but no file";
      EXPECT_EQ(bytes_of(*h), row.hash) << row.path;
    }
    // Nothing under a final name is partial: every visible original is a whole source.
    const auto originals = visible_originals(root);
    for (const auto& original : originals)
      EXPECT_TRUE(source_hashes.contains(bytes_of(*hash::hash_file(original)))) << original << " is partial";
    EXPECT_GE(originals.size(), killed_rows.size());
    if (kill.placed_without_row) {
      EXPECT_GT(originals.size(), killed_rows.size());
    }

    // The next run sweeps what the killed one left and brings in the rest.
    auto resumed = import_all(*reopened, sources);
    ASSERT_TRUE(resumed) << resumed.error().display();
    const auto rows = rows_of(**reopened);
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(kFiles));
    std::set<Hash> cataloged;
    for (const auto& row : rows) {
      EXPECT_TRUE(fs::exists(root / row.path)) << row.path;
      cataloged.insert(row.hash);
    }
    EXPECT_EQ(cataloged, source_hashes) << "each source once";
    // No original is left that no row names: the killed run's copy was settled
    // before the same source was placed again (as "name (2)").
    EXPECT_EQ(visible_originals(root).size(), rows.size());
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
      EXPECT_EQ(it->path().filename().string().find(".tmp-"), std::string::npos) << it->path();
  }
}

}  // namespace
}  // namespace vornelic::import
