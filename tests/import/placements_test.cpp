// What the next import does with the originals a killed one placed without
// their rows: a copy of an original catalogued elsewhere in the library goes;
// anything else stays to be indexed where it lies, also a copy whose source is
// still there (another device's scan may have taken it in already); nothing a
// row names, nothing of other content and nothing of a running import is touched.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/import/placements.h"
#include "tests/import/reconcile_support.h"
#include "tests/support/temp_dir.h"

namespace vornelic::import::placements {
namespace {

namespace fs = std::filesystem;
using vornelic::testing::exec_sql;

TEST(Placements, TheNextImportSettlesWhatAKilledOneLeft) {
  struct Case {
    const char* what;
    bool moved;
    bool source_there;        // the copy's source still holds the content
    bool cataloged_elsewhere;  // a row and its file hold the content at another path
    bool row_names_it;         // the placed file got its row before the kill
    bool numbered;             // the planned name held other content: placed as "p (2).jpg"
    bool this_process;         // a record of an import still running
    bool left_file_stays;
  } cases[] = {
      {"a copy whose source is there", false, true, false, false, false, false, true},
      {"a copy of a catalogued original", false, false, true, false, false, false, false},
      {"a copy that is the only one", false, false, false, false, false, false, true},
      {"a moved original", true, false, true, false, false, false, true},
      {"a copy that got its row", false, true, false, true, false, false, true},
      {"a copy under the next free name", false, false, true, false, true, false, false},
      {"a copy under the next free name whose source is there", false, true, false, false, true, false, true},
      {"a placement still running", false, true, false, false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::ReconcileLibrary lib;
    ASSERT_TRUE(lib.library);
    const fs::path source = lib.dir / "in" / "p.jpg";
    vornelic::testing::write_text(source, lib.photo(1));
    const auto hash = hash::ContentHash::of_bytes(lib.photo(1));
    if (c.numbered) lib.put("2024/p.jpg", 2);
    const std::string left = c.numbered ? "2024/p (2).jpg" : "2024/p.jpg";
    lib.put(left, 1);
    if (c.cataloged_elsewhere) lib.put("2023/p.jpg", 1);
    if (c.row_names_it || c.cataloged_elsewhere) {
      ASSERT_GE(lib.pass().new_indexed, 1u);
    }
    if (c.row_names_it) {
      ASSERT_EQ(lib.count("SELECT COUNT(*) FROM assets WHERE original_path = '" + left + "'"), 1);
    }
    if (c.cataloged_elsewhere && !c.row_names_it) {
      // The scan took one of the two copies: make it the other one's row.
      exec_sql(*lib.library->pool, "UPDATE assets SET original_path = '2023/p.jpg' WHERE original_hash = x'" +
                                       hash.to_hex() + "'");
    }
    if (!c.source_there) fs::remove(source);
    exec_sql(*lib.library->pool,
             "INSERT INTO import_placements (destination, source, hash, moved, process) VALUES ('2024/p.jpg', '" +
                 source.string() + "', x'" + hash.to_hex() + "', " + (c.moved ? "1" : "0") + ", '" +
                 (c.this_process ? process_token() : std::string("a killed process")) + "')");

    auto settled = settle_left_over(*lib.library->pool, lib.root());
    ASSERT_TRUE(settled) << settled.error().display();
    EXPECT_EQ(fs::exists(lib.root() / left), c.left_file_stays);
    // What stays for indexing is the left file itself, never one a row names.
    const bool to_index = c.left_file_stays && !c.row_names_it && !c.this_process;
    ASSERT_EQ(settled->kept.size(), to_index ? 1u : 0u);
    if (to_index) {
      EXPECT_EQ(settled->kept[0].path, left);
      EXPECT_EQ(settled->kept[0].hash, hash);
    }
    if (c.numbered) {
      EXPECT_TRUE(fs::exists(lib.root() / "2024/p.jpg"));  // other content
    }
    if (c.cataloged_elsewhere) {
      EXPECT_TRUE(fs::exists(lib.root() / "2023/p.jpg"));
    }
    if (c.source_there) {
      EXPECT_TRUE(fs::exists(source));
    }
    // A kept file's record stays until the caller has indexed it: killed
    // before that, the next import settles the same file again.
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM import_placements"), c.this_process || to_index ? 1 : 0);
    if (to_index) {
      auto again = settle_left_over(*lib.library->pool, lib.root());
      ASSERT_TRUE(again) << again.error().display();
      ASSERT_EQ(again->kept.size(), 1u);
      EXPECT_EQ(again->kept[0].path, left);
      ASSERT_TRUE(forget(*lib.library->pool, again->kept[0].record));
      EXPECT_EQ(lib.count("SELECT COUNT(*) FROM import_placements"), 0);
    }
  }
}

}  // namespace
}  // namespace vornelic::import::placements
