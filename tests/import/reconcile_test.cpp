// The catalog following a real library folder: files added, moved, renamed in
// whole folders, copied, edited in place, deleted and put back from outside,
// trashed content turning up again, a folder swapped for a link, names that
// are not UTF-8, and passes that stop early.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <set>

#include "core/import/reconcile.h"
#include "core/query/asset_mutations.h"
#include "tests/import/reconcile_support.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_awaitable.h"

namespace vornelic::import::reconcile {
namespace {

namespace fs = std::filesystem;
using testing_support::ReconcileLibrary;
using testing_support::set_mtime;
using testing_support::stats;
using vornelic::testing::read_text;
using vornelic::testing::write_text;
using Library = ReconcileLibrary;

TEST(Reconcile, FilesFoundInPlaceAreIndexedOnceAndThenOnlyCounted) {
  Library lib;
  ASSERT_TRUE(lib.library);
  lib.put("loose.jpg", 1);
  lib.put("2021-03-04 Trip/a.jpg", 2);
  lib.put("2021/b.jpg", 3);
  write_text(lib.root() / "notes.txt", "not a picture");
  write_text(lib.root() / ".hidden/c.jpg", lib.photo(4));

  std::vector<SyncScanEvent::Kind> kinds;
  ReconcileRun run;
  run.events = [&](const SyncScanEvent& e) { kinds.push_back(e.kind); };
  EXPECT_EQ(lib.pass(run), stats(3, 0, 0, 0, 0, 0));
  using K = SyncScanEvent::Kind;
  // Four candidates (the text file too), each with its progress.
  EXPECT_EQ(kinds, (std::vector<K>{K::Scanning, K::Started, K::Progress, K::Progress, K::Progress, K::Progress,
                                   K::Finished}));
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 3);
  // No EXIF time: noon UTC of the date that begins the folder's name; files
  // found in place are not journaled.
  EXPECT_EQ(lib.text("SELECT capture_time FROM assets WHERE original_path = '2021-03-04 Trip/a.jpg'"),
            "1614859200000");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM sync_outbox WHERE op_json LIKE '%file_added%'"), 0);

  EXPECT_EQ(lib.pass(), stats(0, 0, 0, 0, 0, 3));
  EXPECT_EQ(to_json(lib.pass()).dump(),
            R"({"new_indexed":0,"repointed":0,"marked_missing":0,"cleared_missing":0,"restored":0,"unchanged":3,)"
            R"("failed":0,"removed_rows":0,"cancelled":false})");
}

// Without an EXIF time a file found in place is dated as its importer dated
// it: its own time when that lies within its folder's days, else noon of the
// first one.
TEST(Reconcile, FilesWithoutExifFoundInPlaceAreDatedByTheirTimeWithinTheirFoldersDays) {
  Library lib;
  ASSERT_TRUE(lib.library);
  struct Case {
    std::string path;
    std::int64_t mtime_s;
    std::string want;
  };
  const Case cases[] = {
      {"2025/2025-05-01 - 2025-05-06 Misc/a.jpg", 1'746'284'400, "1746284400000"},  // 2025-05-03 15:00
      {"2025/2025-05-01 - 2025-05-06 Misc/b.jpg", 1'746'655'200, "1746100800000"},  // 05-07 22:00: noon 05-01
      {"2023/2023-07-14 Beach/c.jpg", 1'689'300'000, "1689300000000"},              // 07-14 02:00
      {"2023/2023-07-14 Beach/d.jpg", 1'704'067'200, "1689336000000"},              // 2024: noon 07-14
      {"2019/e.jpg", 1'614'859'200, "1614859200000"},
  };
  int n = 0;
  for (const Case& c : cases) {
    lib.put(c.path, ++n);
    set_mtime(lib.root() / c.path, c.mtime_s);
  }
  ASSERT_EQ(lib.pass().new_indexed, std::size(cases));
  for (const Case& c : cases)
    EXPECT_EQ(lib.text("SELECT capture_time FROM assets WHERE original_path = '" + c.path + "'"), c.want) << c.path;
}

// A row made while its file's time could not be read (the file vanished
// between its read and its row, as when another device undid a placement) has
// no capture time; once the file is seen it takes what the import would have
// given, as on the devices that read the time, trashed or not. A decided time
// stays.
TEST(Reconcile, ARowWithoutACaptureTimeTakesItsFilesOnceTheFileIsSeen) {
  Library lib;
  ASSERT_TRUE(lib.library);
  const std::string not_timed = "2025/2025-05-01 - 2025-05-06 Misc/a.jpg";  // mtime 05-03 15:00
  const std::string came_back = "b.jpg";
  const std::string decided = "2025/2025-05-01 - 2025-05-06 Misc/c.jpg";
  const std::string trashed = "2025/2025-05-01 - 2025-05-06 Misc/d.jpg";  // mtime 05-06 20:00
  lib.put(not_timed, 1);
  set_mtime(lib.root() / not_timed, 1'746'284'400);
  lib.put(came_back, 2);
  set_mtime(lib.root() / came_back, 1'600'000'000);
  lib.put(decided, 3);
  set_mtime(lib.root() / decided, 1'746'284'400);
  lib.put(trashed, 4);
  set_mtime(lib.root() / trashed, 1'746'561'600);
  ASSERT_EQ(lib.pass().new_indexed, 4u);
  const auto set = [&](const std::string& what, const std::string& path) {
    vornelic::testing::exec_sql(lib.pool(), "UPDATE assets SET " + what + " WHERE original_path = '" + path + "'");
  };
  set("capture_time = NULL, file_mtime_ms = NULL", not_timed);
  set("capture_time = NULL, missing_since = 1", came_back);
  set("capture_time = 5, file_mtime_ms = NULL", decided);
  set("capture_time = NULL, file_mtime_ms = NULL, deleted_at = 7", trashed);

  const ReconcileStats s = lib.pass();
  EXPECT_EQ(s.cleared_missing, 1u);
  EXPECT_EQ(lib.text("SELECT capture_time FROM assets WHERE original_path = '" + not_timed + "'"), "1746284400000");
  EXPECT_EQ(lib.text("SELECT capture_time FROM assets WHERE original_path = '" + came_back + "'"), "1600000000000");
  EXPECT_EQ(lib.text("SELECT capture_time FROM assets WHERE original_path = '" + decided + "'"), "5");
  EXPECT_EQ(lib.text("SELECT capture_time || ' ' || deleted_at FROM assets WHERE original_path = '" + trashed + "'"),
            "1746561600000 7");
}

TEST(Reconcile, AFolderOfAThousandFilesRenamedCopiedAndMovedKeepsEveryAsset) {
  Library lib;
  ASSERT_TRUE(lib.library);
  for (int i = 0; i < 1000; ++i) lib.put("trip/" + std::to_string(i) + ".jpg", i);
  ASSERT_EQ(lib.pass().new_indexed, 1000u);
  const auto before = lib.ids();
  const std::string moved_id = lib.id_at("trip/7.jpg");

  fs::rename(lib.root() / "trip", lib.root() / "journey");
  EXPECT_EQ(lib.pass(), stats(0, 1000, 0, 0, 0, 0));
  EXPECT_EQ(lib.ids(), before);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets WHERE original_path LIKE 'journey/%'"), 1000);

  // A copy beside the original adds nothing.
  fs::copy(lib.root() / "journey", lib.root() / "copy", fs::copy_options::recursive);
  EXPECT_EQ(lib.pass(), stats(0, 0, 0, 0, 0, 1000));
  EXPECT_EQ(lib.ids(), before);

  // One file moved and renamed: the same asset, its file name and search text follow.
  fs::create_directories(lib.root() / "best");
  fs::rename(lib.root() / "journey/7.jpg", lib.root() / "best/seven.jpg");
  const ReconcileStats s = lib.pass();
  EXPECT_EQ(s.marked_missing, 0u);
  EXPECT_EQ(s.new_indexed, 0u);
  // "best/" comes before "copy/" in walk order: the moved file takes the asset,
  // the copy of it met afterwards stays out.
  EXPECT_EQ(s.repointed, 1u);
  EXPECT_EQ(lib.ids(), before);
  EXPECT_EQ(lib.text("SELECT original_path FROM assets WHERE id = '" + moved_id + "'"), "best/seven.jpg");
  EXPECT_EQ(lib.text("SELECT filename FROM assets WHERE id = '" + moved_id + "'"), "seven.jpg");
  EXPECT_EQ(lib.text("SELECT filename FROM assets_fts_map WHERE asset_id = '" + moved_id + "'"), "seven.jpg");
}

TEST(Reconcile, EditsInPlace) {
  Library lib;
  ASSERT_TRUE(lib.library);
  lib.put("same.jpg", 1);
  lib.put("replaced.jpg", 2);
  ASSERT_EQ(lib.pass().new_indexed, 2u);
  const std::string same_id = lib.id_at("same.jpg");
  const std::string old_id = lib.id_at("replaced.jpg");

  // Touched but not changed: hashed once, its time rewritten, counted unchanged.
  set_mtime(lib.root() / "same.jpg", 1'600'000'000);
  lib.put("replaced.jpg", 20);
  EXPECT_EQ(lib.pass(), stats(1, 0, 1, 0, 0, 1));
  EXPECT_EQ(lib.text("SELECT file_mtime_ms FROM assets WHERE id = '" + same_id + "'"), "1600000000000");
  // Different content at the same path: the old asset is missing, the new one lives there.
  EXPECT_NE(lib.text("SELECT missing_since FROM assets WHERE id = '" + old_id + "'"), "NULL");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets WHERE original_path = 'replaced.jpg'"), 2);
  const std::string new_id = lib.id_at("replaced.jpg");
  EXPECT_NE(new_id, old_id);
  EXPECT_EQ(lib.text("SELECT missing_since FROM assets WHERE id = '" + new_id + "'"), "NULL");

  // The live row stands for the path from now on: nothing to do.
  EXPECT_EQ(lib.pass(), stats(0, 0, 0, 0, 0, 2));
}

TEST(Reconcile, DeletedOutsideAndPutBack) {
  Library lib;
  ASSERT_TRUE(lib.library);
  lib.put("a.jpg", 1);
  lib.put("b.jpg", 2);
  lib.put("c.jpg", 3);
  ASSERT_EQ(lib.pass().new_indexed, 3u);
  const std::string a = lib.id_at("a.jpg"), b = lib.id_at("b.jpg"), c = lib.id_at("c.jpg");
  const std::string a_bytes = read_text(lib.root() / "a.jpg");
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) fs::remove(lib.root() / name);

  EXPECT_EQ(lib.pass(), stats(0, 0, 3, 0, 0, 0));
  EXPECT_EQ(lib.pass(), stats(0, 0, 0, 0, 0, 0));  // already missing

  // a: the same file back with another time: the content decides, it is cleared.
  write_text(lib.root() / "a.jpg", a_bytes);
  // b: another file under the old name: a new asset, b stays missing.
  lib.put("b.jpg", 99);
  // c: its content under a new name.
  lib.put("elsewhere/c.jpg", 3);
  const ReconcileStats s = lib.pass();
  EXPECT_EQ(s, stats(1, 1, 0, 1, 0, 0));
  EXPECT_EQ(lib.text("SELECT missing_since FROM assets WHERE id = '" + a + "'"), "NULL");
  EXPECT_NE(lib.text("SELECT missing_since FROM assets WHERE id = '" + b + "'"), "NULL");
  EXPECT_NE(lib.id_at("b.jpg"), b);
  EXPECT_EQ(lib.text("SELECT original_path FROM assets WHERE id = '" + c + "'"), "elsewhere/c.jpg");
  EXPECT_EQ(lib.text("SELECT missing_since FROM assets WHERE id = '" + c + "'"), "NULL");
  EXPECT_EQ(lib.missing(), 1);
}

TEST(Reconcile, APathComingBackWithTheContentOfAnotherMissingAssetMovesThatAsset) {
  Library lib;
  ASSERT_TRUE(lib.library);
  lib.put("one.jpg", 1);
  lib.put("two.jpg", 2);
  ASSERT_EQ(lib.pass().new_indexed, 2u);
  const std::string one = lib.id_at("one.jpg"), two = lib.id_at("two.jpg");
  const std::string two_bytes = read_text(lib.root() / "two.jpg");
  fs::remove(lib.root() / "one.jpg");
  fs::remove(lib.root() / "two.jpg");
  ASSERT_EQ(lib.pass().marked_missing, 2u);

  // Same size, other content: size alone never reattaches the old asset.
  write_text(lib.root() / "one.jpg", two_bytes);
  EXPECT_EQ(lib.pass(), stats(0, 1, 0, 0, 0, 0));
  EXPECT_EQ(lib.text("SELECT original_path FROM assets WHERE id = '" + two + "'"), "one.jpg");
  EXPECT_EQ(lib.text("SELECT missing_since FROM assets WHERE id = '" + two + "'"), "NULL");
  EXPECT_NE(lib.text("SELECT missing_since FROM assets WHERE id = '" + one + "'"), "NULL");
}

TEST(Reconcile, TrashedAssets) {
  Library lib;
  ASSERT_TRUE(lib.library);
  lib.put("kept.jpg", 1);
  lib.put("moved.jpg", 2);
  lib.put("vanished.jpg", 3);
  ASSERT_EQ(lib.pass().new_indexed, 3u);
  std::vector<Uuid> trash;
  for (const char* p : {"kept.jpg", "moved.jpg", "vanished.jpg"}) trash.push_back(*Uuid::parse(lib.id_at(p)));
  ASSERT_TRUE(query::asset_mutations::soft_delete(*lib.library, trash, 1'000));

  // In the trash with its file in place: left alone.
  EXPECT_EQ(lib.pass(), stats(0, 0, 0, 0, 0, 0));

  fs::create_directories(lib.root() / "back");
  fs::rename(lib.root() / "moved.jpg", lib.root() / "back/moved.jpg");
  fs::remove(lib.root() / "vanished.jpg");
  // Found elsewhere: restored and moved; vanished from the trash: not missing, not counted.
  EXPECT_EQ(lib.pass(), stats(0, 0, 0, 0, 1, 0));
  const std::string moved = trash[1].to_string();
  EXPECT_EQ(lib.text("SELECT original_path || '|' || COALESCE(deleted_at, 'live') FROM assets WHERE id = '" + moved +
                     "'"),
            "back/moved.jpg|live");
  EXPECT_EQ(lib.missing(), 0);
}

TEST(Reconcile, AFolderSwappedForALinkIsNeverFollowed) {
  Library lib;
  ASSERT_TRUE(lib.library);
  lib.put("album/x.jpg", 1);
  lib.put("album/y.jpg", 2);
  ASSERT_EQ(lib.pass().new_indexed, 2u);
  // Elsewhere, outside the library: the same x and a file never seen.
  write_text(lib.dir / "outside/x.jpg", lib.photo(1));
  write_text(lib.dir / "outside/z.jpg", lib.photo(3));
  fs::remove_all(lib.root() / "album");
  fs::create_directory_symlink(lib.dir / "outside", lib.root() / "album");
  // And a link to a file inside the library.
  lib.put("real.jpg", 4);
  fs::create_symlink(lib.root() / "real.jpg", lib.root() / "link.jpg");

  EXPECT_EQ(lib.pass(), stats(1, 0, 2, 0, 0, 0));
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets WHERE original_path LIKE 'album/%' AND missing_since IS NULL"), 0);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets WHERE original_path = 'link.jpg'"), 0);
}

TEST(Reconcile, NamesThatAreNotUtf8AreReportedAndLeftOut) {
  vornelic::testing::LogCapture log;
  Library lib;
  ASSERT_TRUE(lib.library);
  lib.put("good.jpg", 1);
  write_text(lib.root() / "bad\xff.jpg", lib.photo(2));
  write_text(lib.root() / "folder\xfe/inner.jpg", lib.photo(3));

  EXPECT_EQ(lib.pass(), stats(1, 0, 0, 0, 0, 0));
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 1);
  EXPECT_EQ(log.count("whose name is not UTF-8"), 2) << log.text();
  EXPECT_EQ(lib.pass(), stats(0, 0, 0, 0, 0, 1));
}

TEST(Reconcile, ACancelledPassMarksNothingMissingAndKeepsTheQueue) {
  Library lib;
  ASSERT_TRUE(lib.library);
  lib.put("a.jpg", 1);
  ASSERT_EQ(lib.pass().new_indexed, 1u);
  fs::remove(lib.root() / "a.jpg");
  lib.put("b.jpg", 2);
  vornelic::testing::exec_sql(lib.pool(), "INSERT INTO sync_added_paths (path, queued_ms) VALUES ('b.jpg', 1)");

  ReconcileRun run;
  run.cancel = compute::make_cancel_flag();
  run.cancel->store(true);
  ReconcileStats cancelled = stats(0, 0, 0, 0, 0, 0);
  cancelled.cancelled = true;
  EXPECT_EQ(lib.pass(run), cancelled);
  EXPECT_EQ(lib.missing(), 0);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM sync_added_paths"), 1);

  EXPECT_EQ(lib.pass(), stats(1, 0, 1, 0, 0, 0));
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM sync_added_paths"), 0);
}

TEST(Reconcile, AFolderScopedPassLooksAtItsFoldersOnly) {
  Library lib;
  ASSERT_TRUE(lib.library);
  lib.put("r.jpg", 1);
  lib.put("2023/Trip/a.jpg", 2);
  lib.put("2023/Trip/x/b.jpg", 3);
  lib.put("2023/Trip2/c.jpg", 4);
  ASSERT_EQ(lib.pass().new_indexed, 4u);
  fs::create_symlink(lib.root() / "r.jpg", lib.root() / "2023/Trip/link.jpg");
  lib.put("2023/Trip/.hidden.jpg", 5);

  struct Case {
    const char* what;
    std::vector<FolderScope> scopes;
    std::vector<std::string> paths;  // rows and files alike, sorted
  };
  const Case cases[] = {
      {"flat folder", {{"2023/Trip", false}}, {"2023/Trip/a.jpg"}},
      {"folder and below", {{"2023/Trip", true}}, {"2023/Trip/a.jpg", "2023/Trip/x/b.jpg"}},
      {"flat root", {{"", false}}, {"r.jpg"}},
      {"whole root", {{"", true}}, {"2023/Trip/a.jpg", "2023/Trip/x/b.jpg", "2023/Trip2/c.jpg", "r.jpg"}},
      {"a folder that is gone", {{"nowhere", true}}, {}},
      {"overlapping scopes list a file once", {{"2023", true}, {"2023/Trip", false}},
       {"2023/Trip/a.jpg", "2023/Trip/x/b.jpg", "2023/Trip2/c.jpg"}},
  };
  auto conn = lib.library->pool->acquire();
  for (const Case& c : cases) {
    std::vector<std::string> rows, files;
    const auto known = load_scope_rows(**conn, c.scopes);
    ASSERT_TRUE(known) << c.what;
    for (const auto& [path, row] : *known) rows.push_back(path);
    for (const DiskEntry& e : list_scopes(lib.root(), c.scopes).entries) files.push_back(e.path);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, c.paths) << c.what;
    EXPECT_TRUE(std::is_sorted(files.begin(), files.end())) << c.what;
    EXPECT_EQ(files, c.paths) << c.what;
  }

  // Trip, flat: its own file gone is missing; a file below it, a new file in
  // another folder and the row of a file that still lies below are not its matter.
  fs::remove(lib.root() / "2023/Trip/a.jpg");
  lib.put("2023/Trip2/new.jpg", 6);
  ReconcileRun run;
  run.scopes = std::vector<FolderScope>{{"2023/Trip", false}};
  auto got = vornelic::testing::run_awaitable(
      reconcile_scopes(ReconcileContext{lib.library, thumb_cache::decoder_registry()}, std::move(run)));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, stats(0, 0, 1, 0, 0, 0));
  EXPECT_EQ(lib.missing(), 1);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 4);
}

TEST(Reconcile, ALibraryFolderThatNoLongerHoldsTheLibraryIsNotTouched) {
  Library lib;
  ASSERT_TRUE(lib.library);
  lib.put("a.jpg", 1);
  ASSERT_EQ(lib.pass().new_indexed, 1u);
  fs::rename(lib.root() / ".vornelic", lib.dir / "hidden-away");
  auto got = vornelic::testing::run_awaitable(
      reconcile_tree(ReconcileContext{lib.library, thumb_cache::decoder_registry()}, ReconcileRun{}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), library::LibraryError::Kind::ShareUnreachable);
  fs::rename(lib.dir / "hidden-away", lib.root() / ".vornelic");
  EXPECT_EQ(lib.missing(), 0);
}

}  // namespace
}  // namespace vornelic::import::reconcile
