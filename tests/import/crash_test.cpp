// An import killed at a random moment: the test runs its own binary as a child
// that imports 200 files and kills it with SIGKILL, for several seeds. After
// reopening, every catalog row has its whole file, no file under a final name
// is partial, and the next run leaves no temporaries and imports the rest.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "core/hash/content_hash.h"
#include "core/import/run.h"
#include "core/library/open.h"
#include "tests/import/import_support.h"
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

Result<ImportStats, library::LibraryError> import_all(std::shared_ptr<library::Library> library, const fs::path& sources) {
  auto queue = std::make_shared<EventQueue>(kEventQueueCapacity);
  Forwarder forwarder(queue, [](const ImportEvent&) {});
  RunRequest request;
  request.sources = {sources};
  request.cancel = compute::make_cancel_flag();
  request.events = queue;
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
  auto stats = import_all(*library, std::getenv(kSourcesVar));
  ASSERT_TRUE(stats);
}

struct Row {
  std::string path;
  std::vector<std::uint8_t> hash;
};

std::vector<Row> rows_of(library::Library& library) {
  std::vector<Row> rows;
  auto conn = library.pool->acquire();
  auto st = (*conn)->prepare("SELECT original_path, original_hash FROM assets");
  while (*st->step()) rows.push_back({st->column_text(0), st->column_blob(1)});
  return rows;
}

std::vector<std::uint8_t> bytes_of(const hash::ContentHash& h) { return {h.bytes.begin(), h.bytes.end()}; }

TEST(CrashSafety, AKilledImportLeavesNoPartialOriginalAndNoRowWithoutItsFile) {
  for (unsigned seed : {11u, 23u, 37u, 41u, 59u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    OpenLibrary lib;
    ASSERT_TRUE(lib.library);
    const fs::path root = lib.root();
    const fs::path sources = lib.dir / "in";
    std::mt19937 rng(seed);
    const std::string png = vornelic::testing::reference_png(lib.dir);
    std::set<std::vector<std::uint8_t>> source_hashes;
    for (int i = 0; i < kFiles; ++i) {
      // Sizes up to 1 MiB so that some copies are caught half-way.
      std::string body = png + std::string(rng() % (1u << 20), static_cast<char>('a' + i % 26)) + std::to_string(i);
      const fs::path file = sources / ("folder" + std::to_string(i % 4)) / ("p" + std::to_string(i) + ".png");
      vornelic::testing::write_text(file, body);
      source_hashes.insert(bytes_of(hash::ContentHash::of_bytes(body)));
    }
    lib.library.reset();
    lib.host.current.reset();

    const pid_t child = ::fork();
    if (child == 0) {
      ::setenv(kRootVar, root.c_str(), 1);
      ::setenv(kLocalVar, (lib.dir / "local").c_str(), 1);
      ::setenv(kSourcesVar, sources.c_str(), 1);
      ::execl("/proc/self/exe", "tests_import", "--gtest_filter=CrashChild.ImportsUntilKilled", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + rng() % 900));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);

    auto reopened = library::open::open_library(root, lib.device.context, nullptr);
    ASSERT_TRUE(reopened) << reopened.error().display();
    const auto killed_rows = rows_of(**reopened);
    for (const auto& row : killed_rows) {
      auto h = hash::hash_file(root / row.path);
      ASSERT_TRUE(h) << row.path << " has a row but no file";
      EXPECT_EQ(bytes_of(*h), row.hash) << row.path;
    }
    // Nothing under a final name is partial: every visible original is a whole source.
    std::size_t originals = 0;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      const std::string name = it->path().filename().string();
      if (name.starts_with(".")) {
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file()) continue;
      ++originals;
      EXPECT_TRUE(source_hashes.count(bytes_of(*hash::hash_file(it->path())))) << it->path() << " is partial";
    }
    EXPECT_GE(originals, killed_rows.size());

    // The next run sweeps what the killed one left and brings in the rest.
    auto resumed = import_all(*reopened, sources);
    ASSERT_TRUE(resumed) << resumed.error().display();
    const auto rows = rows_of(**reopened);
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(kFiles));
    for (const auto& row : rows) EXPECT_TRUE(fs::exists(root / row.path)) << row.path;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
      EXPECT_EQ(it->path().filename().string().find(".tmp-"), std::string::npos) << it->path();
  }
}

}  // namespace
}  // namespace vornelic::import
