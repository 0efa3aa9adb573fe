/*
 * Gives a test an open library on disk whose files it can change, then a pass to run and the
 * resulting counts and rows to compare. File content is derived from a number, so the same number
 * under two paths is a copy or a move, and another number under the same path is an edit. The pass
 * runs to its end before it returns, so catalog reads made after it see its result.
 */
#pragma once
// A library folder with a catalog for reconcile tests: small JPEGs of their own
// content, one whole-tree pass, and catalog reads.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <set>
#include <string>

#include "core/import/reconcile.h"
#include "tests/import/import_support.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/run_awaitable.h"

namespace vornelic::import::reconcile {
// GoogleTest finds this through the argument's namespace, so it has to stay beside ReconcileStats.
inline void PrintTo(const ReconcileStats& s, std::ostream* os) { *os << to_json(s).dump(); }
}  // namespace vornelic::import::reconcile

namespace vornelic::import::testing_support {

using reconcile::ReconcileContext;
using reconcile::ReconcileRun;
using reconcile::ReconcileStats;

struct ReconcileLibrary : OpenLibrary {
  std::string jpeg = vornelic::testing::gradient_jpeg(dir, "base.jpg", 24, 16);

  // A small JPEG of its own content: bytes after the image's end change the
  // hash and nothing a decoder sees.
  std::string photo(int n) const { return jpeg + "vornelic-test-" + std::to_string(n); }

  void put(const std::string& rel, int n) const { vornelic::testing::write_text(root() / rel, photo(n)); }

  // A failed pass is reported and gives default stats, so the test goes on without reading a
  // missing value.
  ReconcileStats pass(ReconcileRun run = {}) const {
    auto got = vornelic::testing::run_awaitable(
        reconcile_tree(ReconcileContext{library, thumb_cache::decoder_registry()}, std::move(run)));
    EXPECT_TRUE(got) << got.error().display();
    return got ? *got : ReconcileStats{};
  }

  std::string text(const std::string& sql) const {
    auto conn = library->pool->acquire();
    auto st = (*conn)->prepare(sql);
    if (!*st->step()) return "<none>";
    return st->is_null(0) ? "NULL" : st->column_text(0);
  }
  // Replaced content leaves the old row at the same path, so the newest import is taken.
  std::string id_at(const std::string& path) const {
    return text("SELECT id FROM assets WHERE original_path = '" + path + "' ORDER BY imported_at DESC, id DESC");
  }
  std::set<std::string> ids() const {
    std::set<std::string> out;
    auto conn = library->pool->acquire();
    auto st = (*conn)->prepare("SELECT id FROM assets");
    while (*st->step()) out.insert(st->column_text(0));
    return out;
  }
  std::int64_t missing() const { return count("SELECT COUNT(*) FROM assets WHERE missing_since IS NOT NULL"); }
};

// A failed assertion returns from this helper only; the calling test goes on.
inline void set_mtime(const std::filesystem::path& p, std::int64_t seconds) {
  const timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimes(p.c_str(), times), 0);
}

inline ReconcileStats stats(std::uint64_t new_indexed, std::uint64_t repointed, std::uint64_t marked_missing,
                            std::uint64_t cleared_missing, std::uint64_t restored, std::uint64_t unchanged) {
  ReconcileStats s;
  s.new_indexed = new_indexed;
  s.repointed = repointed;
  s.marked_missing = marked_missing;
  s.cleared_missing = cleared_missing;
  s.restored = restored;
  s.unchanged = unchanged;
  return s;
}

}  // namespace vornelic::import::testing_support
