// Whole runs: the message order and counters, a batch mixing every format with
// duplicates and bad files, cancellation, the named albums, adoption in both
// modes, and the temporaries an interrupted run left.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <thread>

#include "core/import/auto_album.h"
#include "core/import/copy.h"
#include "core/import/run.h"
#include "core/import/sweep.h"
#include "core/oplog/share_file.h"
#include "core/util/atomic_file.h"
#include "tests/import/import_support.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/convergence.h"
#include "tests/support/exif_writer.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/read_only.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/tmpfs.h"

namespace vornelic::import {
namespace {

namespace fs = std::filesystem;
using testing_support::OpenLibrary;
using K = ImportEvent::Kind;

// Holds what one import run left behind for a test to inspect: the events in the order they were
// delivered, and the final result.
struct Collected {
  std::vector<ImportEvent> events;
  // Starts as a success with zero counts so the struct can be built before the run; run()
  // overwrites it with the real outcome.
  Result<ImportStats, library::LibraryError> result = ImportStats{};
};

// Runs one import to its end and returns only after the events have been handed over, so callers
// can compare whole sequences. A null cancel flag means a run nobody cancels, and an empty
// adoption means a plain import from sources outside the library. The on_event hook sees each
// event while the run is still going, which lets a test react midway.
Collected run(const OpenLibrary& lib, std::vector<fs::path> sources, compute::CancelFlag cancel = nullptr,
              std::optional<AdoptMode> adoption = std::nullopt,
              std::function<void(const ImportEvent&)> on_event = nullptr) {
  Collected out;
  auto queue = std::make_shared<EventQueue>(kEventQueueCapacity);
  {
    // The callback writes into out by reference, so the forwarder lives in an inner scope and is
    // gone before out is returned.
    Forwarder forwarder(queue, [&](const ImportEvent& e) {
      // The event is recorded before the hook runs, so a hook that cancels the import still leaves
      // the triggering event in the list.
      out.events.push_back(e);
      if (on_event) on_event(e);
    });
    RunRequest request;
    request.sources = std::move(sources);
    request.cancel = cancel ? cancel : compute::make_cancel_flag();
    request.events = queue;
    request.adoption = adoption;
    // Blocks here until the import coroutine has completed. The forwarder has to exist already,
    // since it is what takes events off the bounded queue meanwhile.
    out.result = vornelic::testing::run_awaitable(run_import(lib.library, std::move(request)));
    // Comes after the run has returned, when no more events will be sent, and before the events
    // are read. The tests depend on the closing Finished event having been delivered by then.
    forwarder.finish();
  }
  return out;
}

// A delivery that throws (the page went away mid-run) costs that one event,
// and what it threw is in the log.
TEST(Forwarder, AFailedDeliveryIsLoggedAndTheNextEventsStillArrive) {
  vornelic::testing::LogCapture log;
  auto queue = std::make_shared<EventQueue>(kEventQueueCapacity);
  std::vector<std::string> delivered;
  {
    Forwarder forwarder(queue, [&](const ImportEvent& e) {
      // Throws before the push_back, so b.png can never show up in the delivered list.
      if (e.path == "b.png") throw std::runtime_error("the page is gone");
      delivered.push_back(e.path);
    });
    // Events go straight into the queue without an import, each send being awaited before the
    // next, so the order of arrival is fixed.
    for (const char* path : {"a.png", "b.png", "c.png"})
      vornelic::testing::run_awaitable(queue->send(ImportEvent::not_media(path)));
    forwarder.finish();
  }
  EXPECT_EQ(delivered, (std::vector<std::string>{"a.png", "c.png"}));
  // Exactly one line, although three events were sent: the deliveries before and after the failing
  // one must not log anything.
  EXPECT_EQ(log.count("[import] an import event could not be delivered"), 1);
  EXPECT_EQ(log.count("the page is gone"), 1);
}

// Reduces events to their kinds, for tests where the order matters but paths and ids do not.
std::vector<K> kinds(const std::vector<ImportEvent>& events) {
  std::vector<K> out;
  for (const auto& e : events) out.push_back(e.kind);
  return out;
}

TEST(ImportRun, AMixedBatchWithDuplicatesAndBadFilesIsCountedFileByFile) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.library);
  vornelic::testing::TempDir& dir = lib.dir;
  // The folder name carries a day and a label. The label alone, "Beach", is expected as the album
  // name further down.
  const fs::path in = dir / "in/2023-07-14 Beach";
  fs::create_directories(in);
  // These bytes are reused throughout. Text appended to them gives a file with a different content
  // hash that still decodes as a picture, which is how the tests make many distinct photos from
  // one image.
  const std::string png = vornelic::testing::reference_png(dir);
  vornelic::testing::write_text(in / "a.png", png);
  vornelic::testing::write_text(in / "a copy.png", png);  // the same content twice in one batch
  vornelic::testing::write_text(in / "b.jpg", vornelic::testing::gradient_jpeg(dir, "b.jpg", 320, 200));
  // One file for each further format, written by ImageMagick, which picks the format from the
  // extension of the output path added as the last argument.
  for (auto [name, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"c.webp", {"-size", "40x30", "gradient:red-blue"}},
           {"d.gif", {"-size", "40x30", "gradient:green-blue"}},
           {"e.tif", {"-size", "40x30", "gradient:red-green"}},
           {"f.bmp", {"-size", "40x30", "gradient:blue-red"}}}) {
    args.insert(args.begin(), "convert");
    args.push_back((in / name).string());
    ASSERT_EQ(vornelic::testing::run_program(args).status, 0) << name;
  }
  // The exit status is deliberately not asserted, because heif-enc may not be installed or may
  // lack an encoder. Whether g.heic exists decides the expected counts below.
  vornelic::testing::run_program({"heif-enc", "-o", (in / "g.heic").string(), (dir / "b.jpg").string()});
  vornelic::testing::make_video(in / "h.mp4");
  vornelic::testing::write_text(in / "notes.txt", "words");
  // Thirty bytes keep the PNG signature but end inside the header chunk, which runs to byte 33.
  // The file is therefore taken for an image and then fails to decode.
  vornelic::testing::write_text(in / "broken.png", png.substr(0, 30));
  vornelic::testing::write_text(dir / "in/loose.png", png + "loose");

  // missing.jpg does not exist. It must neither stop the run nor be counted in the total.
  auto got = run(lib, {dir / "in/2023-07-14 Beach", dir / "in/loose.png", dir / "in/missing.jpg"});
  ASSERT_TRUE(got.result) << got.result.error().display();
  const ImportStats& s = *got.result;
  // Without HEIC the total is 11: ten files in the folder plus loose.png. Seven of them are photos
  // (a.png, b.jpg, the four converted ones and loose.png), one is a video, two are the duplicate
  // and the broken PNG, and one is the text file.
  const bool heic = fs::exists(in / "g.heic");
  EXPECT_EQ(s.total_files, heic ? 12u : 11u);
  EXPECT_EQ(s.imported_photos, heic ? 8u : 7u);
  EXPECT_EQ(s.imported_videos, 1u);
  // Only the sum is checked, so this does not pin down which of the two counters took the
  // duplicate.
  EXPECT_EQ(s.skipped + s.failed, 2u);  // the duplicate, and the broken PNG
  EXPECT_EQ(s.not_media, 1u);
  EXPECT_FALSE(s.cancelled);

  // scanning, started, per file its start before its outcome, finished last.
  ASSERT_GE(got.events.size(), 3u);
  EXPECT_EQ(got.events.front().kind, K::Scanning);
  EXPECT_EQ(got.events[1], ImportEvent::started(s.total_files));
  EXPECT_EQ(got.events.back(), ImportEvent::finished(s));
  // Counts the events seen for each path. A start must find 0 and leaves 1, an outcome must find 1
  // and leaves 2, so a repeated start, a second outcome or an outcome without a start all fail.
  std::map<std::string, int> seen;
  // Skips the first two events and the last one, which concern the run as a whole and were checked
  // above.
  for (std::size_t i = 2; i + 1 < got.events.size(); ++i) {
    const auto& e = got.events[i];
    if (e.kind == K::FileStarted) {
      EXPECT_EQ(seen[e.path]++, 0) << e.path;
    } else {
      EXPECT_EQ(seen[e.path]++, 1) << debug_text(e);
    }
  }
  // Files that failed or were not media also count towards the total, so they too must have sent
  // their events.
  EXPECT_EQ(seen.size(), s.total_files);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), static_cast<std::int64_t>(s.imported_photos + s.imported_videos));
  // No asset may lack a thumbnail once the run has returned; thumbnails are part of the import,
  // not something left for later.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets a WHERE NOT EXISTS (SELECT 1 FROM thumbs t WHERE t.asset_id = a.id)"), 0);

  // The labelled group's files, the duplicate included, went into its album.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM albums WHERE name = 'Beach' AND kind = 'manual'"), 1);
  const auto members = lib.count("SELECT COUNT(*) FROM album_members WHERE present = 1");
  // The one subtracted is loose.png, which was given as a single file and so belongs to no
  // labelled folder. The duplicate adds no row of its own, since it stands for the same asset as
  // a.png.
  EXPECT_EQ(members, static_cast<std::int64_t>(s.imported_photos + s.imported_videos - 1));

  // The same run again: all known, the album found and left as it was.
  auto again = run(lib, {dir / "in/2023-07-14 Beach", dir / "in/loose.png"});
  ASSERT_TRUE(again.result);
  // Everything imported before is now skipped, and so is the duplicate if it was skipped the first
  // time. Without HEIC that makes 7 + 1 + 1 = 9; the broken PNG and the text file are not among
  // them.
  EXPECT_EQ(again.result->skipped, s.imported_photos + s.imported_videos + (s.skipped ? 1 : 0));
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM albums"), 1);
  // An unchanged member count shows that adding known assets to an existing album creates no
  // second membership.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM album_members WHERE present = 1"), members);
}

// A file the library holds already is skipped, so its date names no folder.
TEST(ImportRun, AFolderIsDatedByTheFilesPlacedInIt) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.library);
  vornelic::testing::TempDir& dir = lib.dir;
  const std::string base = vornelic::testing::convert_to(dir, "base.jpg", {"-size", "8x8", "xc:gray"});
  // Builds a JPEG from the same pixels with its own EXIF time and text, so each call with new
  // arguments gives new content, while reusing the returned bytes gives a true duplicate.
  auto taken = [&](const char* when, const char* tag) {
    return vornelic::testing::jpeg_with_exif(
        base, {.exif = {vornelic::testing::ExifEntry::ascii(0x9003, when),
                        vornelic::testing::ExifEntry::ascii(0x010e, tag)}});
  };
  const std::string old_photo = taken("2019:07:10 10:00:00", "old");
  fs::create_directories(dir / "first/Misc");
  vornelic::testing::write_text(dir / "first/Misc/old.jpg", old_photo);
  auto first = run(lib, {dir / "first/Misc"});
  ASSERT_TRUE(first.result);
  ASSERT_EQ(first.result->imported_photos, 1u);

  fs::create_directories(dir / "second/Downloads");
  // The same bytes as the photo imported above under another name. Duplicates are recognised by
  // content, so this file is skipped.
  vornelic::testing::write_text(dir / "second/Downloads/old copy.jpg", old_photo);
  vornelic::testing::write_text(dir / "second/Downloads/new.jpg", taken("2025:05:06 10:00:00", "new"));
  auto second = run(lib, {dir / "second/Downloads"});
  ASSERT_TRUE(second.result);
  EXPECT_EQ(second.result->imported_photos, 1u);
  EXPECT_EQ(second.result->skipped, 1u);
  // The folder is named for 2025-05-06 alone. Had the skipped photo from 2019 been taken into
  // account, the name would have to cover its day as well.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets WHERE original_path = '2025/2025-05-06 Downloads/new.jpg'"), 1);
}

// Without an EXIF time a file is dated as any device finding it in the library
// dates it: its own time when that lies within the days of the folder it is
// placed in, else noon of the first of them.
TEST(ImportRun, FilesWithoutExifAreDatedByTheirTimeWithinTheDaysOfTheirFolder) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.library);
  vornelic::testing::TempDir& dir = lib.dir;
  const std::string png = vornelic::testing::reference_png(dir);
  // Writes a distinct PNG without EXIF and gives it a chosen modification time. The time is set
  // after the content, because writing the file would reset it to now.
  auto plain = [&](const fs::path& path, std::int64_t unix_s, const std::string& tag) {
    vornelic::testing::write_text(path, png + tag);
    const timespec times[2] = {{unix_s, 0}, {unix_s, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  // A folder named by its files' own days; a dated folder with a file of
  // another year; a month folder.
  plain(dir / "in/Misc/a.png", 1'746'093'600, "a");           // 2025-05-01 10:00
  plain(dir / "in/Misc/b.png", 1'746'561'600, "b");           // 2025-05-06 20:00
  plain(dir / "in/2023-07-14 Beach/c.png", 1'689'357'600, "c");  // 2023-07-14 18:00
  // Lies outside the single day its folder names, so its own time is not used and it gets noon of
  // 2023-07-14, which is 1689336000 seconds.
  plain(dir / "in/2023-07-14 Beach/d.png", 1'704'067'200, "d");  // 2024-01-01
  // Half an hour before the new year in UTC. If the date were worked out in a zone ahead of UTC,
  // the file would land in 2022 instead of 2021/2021-12.
  plain(dir / "in/e.png", 1'640'993'400, "e");                 // 2021-12-31 23:30
  auto copied = run(lib, {dir / "in/Misc", dir / "in/2023-07-14 Beach", dir / "in/e.png"});
  ASSERT_TRUE(copied.result);
  ASSERT_EQ(copied.result->imported_photos, 5u);
  // Reads each asset as "path|capture time", sorted by path. Capture times are stored in
  // milliseconds, hence the three zeros after the seconds used above.
  auto rows = [&] {
    return vornelic::testing::rows(*lib.library->pool,
                                   "SELECT original_path, capture_time FROM assets ORDER BY original_path");
  };
  EXPECT_EQ(rows(), (std::vector<std::string>{"2021/2021-12/e.png|1640993400000",
                                              "2023/2023-07-14 Beach/c.png|1689357600000",
                                              "2023/2023-07-14 Beach/d.png|1689336000000",
                                              "2025/2025-05-01 - 2025-05-06 Misc/a.png|1746093600000",
                                              "2025/2025-05-01 - 2025-05-06 Misc/b.png|1746561600000"}));

  // Adopting such a folder dates its files the same way, in place or moved.
  for (AdoptMode mode : {AdoptMode::IndexInPlace, AdoptMode::Reorganize}) {
    SCOPED_TRACE(mode == AdoptMode::IndexInPlace ? "index_in_place" : "reorganize");
    // Each mode gets a fresh library; otherwise the second pass would find the first pass's assets
    // and skip its files.
    OpenLibrary adopted;
    ASSERT_TRUE(adopted.library);
    const fs::path root = adopted.root();
    plain(root / "2025-05-01 - 2025-05-06 Misc/f.png", 1'746'284'400, "f");  // 2025-05-03 15:00
    plain(root / "2025-05-01 - 2025-05-06 Misc/g.png", 1'704'067'200, "g");  // 2024-01-01
    // The library's own root is the source, which is what makes this an adoption rather than an
    // import from elsewhere.
    auto got = run(adopted, {root}, nullptr, mode);
    ASSERT_TRUE(got.result);
    ASSERT_EQ(got.result->imported_photos, 2u);
    // f.png falls on 3 May, inside the range in the folder's name, and so keeps its own time.
    EXPECT_EQ(adopted.count("SELECT COUNT(*) FROM assets WHERE capture_time = 1746284400000"), 1);
    // g.png dates from 2024, outside the range, so it gets noon UTC of the first day, 2025-05-01.
    EXPECT_EQ(adopted.count("SELECT COUNT(*) FROM assets WHERE capture_time = 1746100800000"), 1);
  }
}

// The named albums after a run: a group counts only the files that are in the
// library now; a group whose album cannot be filled is logged and the others
// still get theirs.
TEST(AutoAlbum, OnlyGroupsWithAssetsGetAnAlbumAndOneFailureStopsNoOther) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.library);
  std::vector<std::string> ids;
  // The assets are inserted directly, without an import, because add_to_named_album works from the
  // outcomes and needs only rows that its ids can refer to.
  for (int i = 0; i < 4; ++i) {
    vornelic::testing::AssetRow row;
    row.id = Uuid::new_v4().to_string();
    row.hash = hash::ContentHash::of_bytes("asset " + std::to_string(i));
    row.original_path = row.filename = std::to_string(i) + ".jpg";
    vornelic::testing::insert_asset(lib.pool(), row);
    ids.push_back(row.id);
  }
  // The album is refused on both statements, so the failure occurs whether the code inserts the
  // row or updates one.
  for (const char* change : {"INSERT", "UPDATE"})
    vornelic::testing::exec_sql(lib.pool(), std::string("CREATE TRIGGER refuse_broken_") + change + " BEFORE " + change +
                                                " ON albums WHEN NEW.name = 'Broken' "
                                                "BEGIN SELECT RAISE(ABORT, 'no album of that name'); END");
  // The position in this list is the group number used by the outcomes below. Group 2 has no label
  // and so asks for no album.
  const std::vector<std::optional<std::string>> labels = {"Broken", "Nothing arrived", std::nullopt, "Kept"};
  // Group 1 has a label but no asset, only a failure and a file that is no media. Group 3 reaches
  // the library in all three ways: imported, skipped as already known, and restored. The kNoGroup
  // entry belongs to no label and must not be used as an index.
  const std::vector<std::pair<std::uint64_t, ImportEvent>> outcomes = {
      {0, ImportEvent::imported(ids[0], "/in/a.jpg", "photo")},
      {1, ImportEvent::failed("/in/b.jpg", "decode failed: x")},
      {1, ImportEvent::not_media("/in/b.txt")},
      {2, ImportEvent::imported(ids[1], "/in/c.jpg", "photo")},
      {3, ImportEvent::imported(ids[2], "/in/d.mp4", "video")},
      {3, ImportEvent::skipped("/in/e.jpg", ids[3])},
      {3, ImportEvent::restored(ids[0], "/in/f.jpg")},
      {kNoGroup, ImportEvent::failed("", "task panicked")},
  };
  vornelic::testing::LogCapture log;
  auto_album::add_to_named_album(*lib.library, labels, outcomes);
  // The broken group comes first on purpose: the album "Kept" can only appear if the loop goes on
  // after the error.
  EXPECT_EQ(log.count("[import] auto-album Broken sync failed: database error: "), 1);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM albums"), 1);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM albums WHERE name = 'Kept' AND kind = 'manual'"), 1);
  // The three members are ids 2, 3 and 0, all in "Kept". Asset 0 is also in the refused group,
  // which must leave no members behind.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM album_members WHERE present = 1"), 3);
}

TEST(ImportRun, EmptyAndCancelledRuns) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.library);
  // With nothing to import the run still announces a total of zero and finishes, so a listener
  // sees a normal start and end.
  auto empty = run(lib, {});
  ASSERT_TRUE(empty.result);
  EXPECT_EQ(kinds(empty.events), (std::vector<K>{K::Scanning, K::Started, K::Finished}));
  EXPECT_EQ(*empty.result, ImportStats{});

  auto cancel = compute::make_cancel_flag();
  // Set before the run begins, so cancellation is already in force during the scan.
  cancel->store(true);
  const fs::path in = lib.dir / "in";
  const std::string png = vornelic::testing::reference_png(lib.dir);
  // Each file gets its own content, so none of the forty can be skipped as a duplicate and blur
  // the counts below.
  for (int i = 0; i < 40; ++i) vornelic::testing::write_text(in / ("p" + std::to_string(i) + ".png"), png + std::to_string(i));
  auto before = run(lib, {in}, cancel);
  ASSERT_TRUE(before.result);
  // There is no Started event, because the run ends before a total is known. The expected stats
  // accordingly have total_files at 0 and only the cancelled mark set.
  EXPECT_EQ(kinds(before.events), (std::vector<K>{K::Scanning, K::Finished}));
  ImportStats cancelled;
  cancelled.cancelled = true;
  EXPECT_EQ(*before.result, cancelled);

  // Cancelled once the first outcome arrives: later files never start.
  auto midway = compute::make_cancel_flag();
  // The flag is raised from the event callback while the import is running. Files already under
  // way may still complete, so the test asks for fewer than forty imports rather than exactly one.
  auto during = run(lib, {in}, midway, std::nullopt, [&](const ImportEvent& e) {
    if (e.kind == K::FileImported) midway->store(true);
  });
  ASSERT_TRUE(during.result);
  const ImportStats& s = *during.result;
  EXPECT_TRUE(s.cancelled);
  EXPECT_EQ(s.total_files, 40u);
  EXPECT_LT(s.imported_photos, 40u);
  // The library was empty before this run, so the rows must match the counted outcomes. A file
  // dropped because of the cancellation must not be counted as failed, nor leave a row that no
  // counter covers.
  EXPECT_EQ(s.imported_photos + s.failed + s.skipped, static_cast<std::uint64_t>(lib.count("SELECT COUNT(*) FROM assets")));
  // A cancelled run still closes with Finished, so a listener waiting for the end is not left
  // hanging.
  EXPECT_EQ(during.events.back().kind, K::Finished);
}

TEST(ImportRun, AdoptionIndexesInPlaceOrReorganizes) {
  for (AdoptMode mode : {AdoptMode::IndexInPlace, AdoptMode::Reorganize}) {
    SCOPED_TRACE(mode == AdoptMode::IndexInPlace ? "index_in_place" : "reorganize");
    OpenLibrary lib;
    ASSERT_TRUE(lib.library);
    const fs::path root = lib.root();
    const std::string png = vornelic::testing::reference_png(lib.dir);
    // Three depths are covered: a file directly in the root, one in a folder with a day and a
    // label, and one in nested folders without a date.
    vornelic::testing::write_text(root / "top.png", png + "top");
    vornelic::testing::write_text(root / "2019-05-04 Party/p.png", png + "party");
    vornelic::testing::write_text(root / "misc/deep/q.png", png + "deep");
    auto got = run(lib, {root}, nullptr, mode);
    ASSERT_TRUE(got.result) << got.result.error().display();
    EXPECT_EQ(got.result->imported_photos, 3u);
    // Files directly in the adopted folder make no album.
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM albums WHERE name = 'lib'"), 0);
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM albums WHERE name = 'Party'"), 1);
    // Every row's file is where the row says.
    auto conn = lib.library->pool->acquire();
    auto st = (*conn)->prepare("SELECT original_path, capture_time FROM assets ORDER BY original_path");
    int rows = 0;
    while (*st->step()) {
      ++rows;
      // Stored paths are relative to the library root, so they are joined to it before the check.
      // This must hold in both modes, whether or not the file moved.
      EXPECT_TRUE(fs::exists(root / st->column_text(0))) << st->column_text(0);
    }
    EXPECT_EQ(rows, 3);
    if (mode == AdoptMode::IndexInPlace) {
      EXPECT_TRUE(fs::exists(root / "misc/deep/q.png"));
      // Indexing in place keeps the path exactly as found, without adding a year folder in front.
      EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets WHERE original_path = '2019-05-04 Party/p.png'"), 1);
    } else {
      EXPECT_FALSE(fs::exists(root / "misc"));  // emptied folders went
    }
    // A day in the folder's name is the capture time without EXIF: noon UTC.
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets WHERE capture_time = 1556971200000"), 1);
  }
}

TEST(ImportRun, ReorganizingAReadOnlyFolderKeepsBothAndSaysSo) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.library);
  const fs::path root = lib.root();
  const std::string png = vornelic::testing::reference_png(lib.dir);
  vornelic::testing::write_text(root / "misc/a.png", png + "a");
  // A separate file system mounted inside the library root, so that adoption comes across it while
  // scanning. Mounting needs rights that not every machine grants, hence the skip below.
  vornelic::testing::ScopedTmpfs card(root / "card", 1024 * 1024);
  if (!card.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  vornelic::testing::write_text(card.path() / "DCIM/c.png", png + "c");
  // Made read-only only after the photo has been written to it; from here on reading works but
  // removing the source does not.
  ASSERT_TRUE(card.make_read_only());

  auto got = run(lib, {root}, nullptr, AdoptMode::Reorganize);
  ASSERT_TRUE(got.result) << got.result.error().display();
  EXPECT_EQ(got.result->imported_photos, 2u);
  // Being unable to remove the source is a warning on a successful import, not a failure: the file
  // still counts among the two imported photos.
  EXPECT_EQ(got.result->failed, 0u);
  std::vector<std::string> warnings;
  for (const auto& e : got.events)
    if (e.kind == K::FileImported && !e.warning.empty()) warnings.push_back(e.path + ": " + e.warning);
  // Comparing the whole list also shows that misc/a.png, which could be moved normally, carries no
  // warning.
  EXPECT_EQ(warnings, std::vector<std::string>{(card.path() / "DCIM/c.png").string() +
                                               ": the source cannot be removed, so both are kept: "
                                               "Read-only file system (os error 30)"});
  // The card keeps its file; its copy is the asset, where the plan put it.
  EXPECT_TRUE(fs::exists(card.path() / "DCIM/c.png"));
  EXPECT_FALSE(fs::exists(root / "misc"));
  auto conn = lib.library->pool->acquire();
  auto st = (*conn)->prepare("SELECT original_path FROM assets");
  int rows = 0;
  while (*st->step()) {
    ++rows;
    const std::string stored = st->column_text(0);
    // The row must point to the copy in the library's own folders, not to the file that stayed on
    // the card.
    EXPECT_FALSE(stored.starts_with("card/")) << stored;
    EXPECT_TRUE(fs::exists(root / stored)) << stored;
  }
  EXPECT_EQ(rows, 2);
}

TEST(ImportRun, AFullDestinationFailsThatFileOnlyAndAReadOnlySourceIsCopied) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.library);
  const std::string png = vornelic::testing::reference_png(lib.dir);
  const fs::path in = lib.dir / "in";
  vornelic::testing::write_text(in / "small1.png", png + "1");
  vornelic::testing::write_text(in / "small2.png", png + "2");
  {
    // The source folder is read-only for this block only. An ordinary import copies and never
    // removes its sources, so both photos must come in.
    vornelic::testing::ScopedReadOnly read_only(in);
    auto got = run(lib, {in});
    ASSERT_TRUE(got.result);
    EXPECT_EQ(got.result->imported_photos, 2u);
  }
  EXPECT_TRUE(fs::exists(in / "small1.png"));

  // A library folder on a small file system: the big file fails, the rest goes in.
  OpenLibrary small_lib;
  // 512 KiB has to hold the library and the small pictures, while big.png is over 2 MiB and cannot
  // fit whatever order the files are copied in.
  vornelic::testing::ScopedTmpfs small(small_lib.dir / "small", 512 * 1024);
  if (!small.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  auto created = library::library_boot::create_library(small.path() / "lib", small_lib.host);
  ASSERT_TRUE(created) << created.error();
  // The helper had already opened a library on the ordinary disk. Pointing it at the one just
  // created makes the later runs and counts use the small file system.
  small_lib.library = small_lib.host.current;
  const fs::path more = lib.dir / "more";
  vornelic::testing::write_text(more / "a.png", png + "a");
  vornelic::testing::write_text(more / "big.png", png + std::string(2 << 20, 'x'));
  vornelic::testing::write_text(more / "z.png", png + "z");
  // While the big copy fills the file system a small one beside it may fail
  // too; afterwards nothing of the big one takes room from them.
  auto got = run(small_lib, {more});
  ASSERT_TRUE(got.result);
  // Only the sum is fixed, because how many small files fail beside the big one depends on timing.
  EXPECT_EQ(got.result->imported_photos + got.result->failed, 3u);
  bool big_failed = false;
  for (const auto& e : got.events)
    if (e.kind == K::FileFailed && e.path == (more / "big.png").string())
      big_failed = e.error.starts_with("copy failed: ") && e.error.find("No space left on device") != std::string::npos;
  EXPECT_TRUE(big_failed);
  auto rest = run(small_lib, {more / "a.png", more / "z.png"});
  ASSERT_TRUE(rest.result);
  // A small file that got in the first time is now skipped and one that failed is now imported;
  // either way both end up in the library.
  EXPECT_EQ(rest.result->imported_photos + rest.result->skipped, 2u);
  EXPECT_EQ(small_lib.count("SELECT COUNT(*) FROM assets"), 2);
  // Walks the whole library, hidden folders included: the failed copy may leave neither a file
  // under its final name nor a temporary.
  for (auto it = fs::recursive_directory_iterator(small_lib.root()); it != fs::recursive_directory_iterator(); ++it) {
    EXPECT_NE(it->path().filename(), "big.png");
    EXPECT_EQ(it->path().filename().string().find(".tmp-"), std::string::npos) << it->path();
  }
}

TEST(Sweep, RemovesOnlyTemporariesNobodyIsWriting) {
  vornelic::testing::TempDir dir;
  const fs::path root = dir / "lib";
  const std::string uuid = "0d7c6c2e-5d8b-4b8e-9a35-0f4c1f0e8a11";
  vornelic::testing::write_text(root / (std::string("2023/.tmp-") + uuid), "partial");
  vornelic::testing::write_text(root / "2023/photo.jpg", "kept");
  // The sweep must match a real UUID after the marker, not just the prefix, so a user's file that
  // merely looks similar stays.
  vornelic::testing::write_text(root / "2023/.tmp-notauuid", "kept");
  vornelic::testing::write_text(root / (std::string(".vornelic/thumbnails/ab/x.512.webp.tmp-") + uuid), "partial");
  // Has the same name pattern as the thumbnail's temporary but lies in the sync folder, which this
  // sweep leaves alone.
  vornelic::testing::write_text(root / (std::string(".vornelic/sync/x.tmp-") + uuid), "someone else's");
  const std::string held = (root / "2023/.tmp-1d7c6c2e-5d8b-4b8e-9a35-0f4c1f0e8a11").string();
  vornelic::testing::write_text(held, "being written");
  // A killed save as copy left its staging file and its staging file's temporary;
  // a running one holds its own locked.
  vornelic::testing::write_text(root / (std::string("2023/.save-copy-") + uuid + "-photo_edited_1.jpg"), "copy");
  vornelic::testing::write_text(root / (std::string("2023/.save-copy-") + uuid + "-p.jpg.tmp-" + uuid), "partial");
  const std::string saving = (root / "2023/.save-copy-1d7c6c2e-5d8b-4b8e-9a35-0f4c1f0e8a11-photo_edited_2.jpg").string();
  vornelic::testing::write_text(saving, "being saved");
  vornelic::testing::write_text(root / "2023/.save-copy-notauuid-photo.jpg", "kept");
  // The descriptors stay open across the sweep, since closing them would release the locks. Of the
  // files here, the four removed are the unlocked original, the thumbnail, the staging file and
  // the staging file's own temporary.
  int fd = ::open(held.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  int saving_fd = ::open(saving.c_str(), O_RDONLY);
  ASSERT_GE(saving_fd, 0);
  ASSERT_EQ(::flock(saving_fd, LOCK_EX), 0);
  // The lock is another open file's, as a writer in another process holds it.
  EXPECT_EQ(sweep::remove_stale_temporaries(root), 4u);
  ::close(fd);
  ::close(saving_fd);
  EXPECT_FALSE(fs::exists(root / (std::string("2023/.save-copy-") + uuid + "-photo_edited_1.jpg")));
  EXPECT_FALSE(fs::exists(root / (std::string("2023/.save-copy-") + uuid + "-p.jpg.tmp-" + uuid)));
  EXPECT_TRUE(fs::exists(saving));
  EXPECT_TRUE(fs::exists(root / "2023/.save-copy-notauuid-photo.jpg"));
  EXPECT_FALSE(fs::exists(root / (std::string("2023/.tmp-") + uuid)));
  EXPECT_FALSE(fs::exists(root / (std::string(".vornelic/thumbnails/ab/x.512.webp.tmp-") + uuid)));
  EXPECT_TRUE(fs::exists(held));
  EXPECT_TRUE(fs::exists(root / "2023/photo.jpg"));
  EXPECT_TRUE(fs::exists(root / "2023/.tmp-notauuid"));
  EXPECT_TRUE(fs::exists(root / (std::string(".vornelic/sync/x.tmp-") + uuid)));
}

// The writers of both kinds of temporaries hold their lock from before the
// first byte until the name is final: a sweep (here, or on another device of a
// shared library) run at any step in between finds nothing to remove, and the
// write goes through.
TEST(Sweep, FindsTheTemporaryOfAWriteInProgressLockedAtEveryStep) {
  using util::atomic_file::Step;
  vornelic::testing::TempDir dir;
  const fs::path root = dir / "lib";
  fs::create_directories(root / ".vornelic/thumbnails");
  vornelic::testing::write_text(dir / "in/photo.jpg", "original bytes");
  const struct {
    const char* name;
    std::function<bool()> write;
    fs::path written;
    std::vector<Step> steps;  // a copy is written by the kernel, not by write steps
  } writers[] = {
      {"an original being copied in",
       [&] { return copy::copy_preserving_mtime(dir / "in/photo.jpg", root / "2023/photo.jpg").has_value(); },
       root / "2023/photo.jpg",
       {Step::sync_file, Step::rename}},
      {"a thumbnail being written",
       [&] { return oplog::share_file::write_new(root, ".vornelic/thumbnails/ab", "ab.512.webp", "webp").has_value(); },
       root / ".vornelic/thumbnails/ab/ab.512.webp",
       {Step::write, Step::sync_file, Step::rename}},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    std::vector<Step> swept_at;
    std::size_t removed = 0;
    {
      // The hook runs inside the writer, at the step about to be reported, so each sweep meets the
      // temporary exactly as it stands at that moment.
      util::atomic_file::ScopedStepHook sweep_now([&](Step step, int, const std::string&) -> std::optional<IoError> {
        if (step == Step::write || step == Step::sync_file || step == Step::rename) {
          swept_at.push_back(step);
          removed += sweep::remove_stale_temporaries(root);
        }
        // Returning no error lets the write carry on, so the sweep is the only disturbance.
        return std::nullopt;
      });
      ASSERT_TRUE(w.write());
    }
    // Guards the next check: zero removals would prove nothing if the hook had not run at the
    // listed steps.
    EXPECT_EQ(swept_at, w.steps);
    EXPECT_EQ(removed, 0u);
    EXPECT_TRUE(fs::is_regular_file(w.written));
  }
}

TEST(ImportEvents, JsonAndDebugForms) {
  ImportStats stats;
  stats.total_files = 3;
  stats.imported_videos = 1;
  const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // The same event is checked in both forms. An empty warning is left out entirely, as the two
  // imported cases show, while an empty path is still written. Quotes inside a text must come out
  // escaped in both.
  const struct {
    ImportEvent event;
    const char* json;
    const char* debug;
  } cases[] = {
      {ImportEvent::scanning(), R"({"type":"scanning"})", "Scanning"},
      {ImportEvent::started(12), R"({"type":"started","total_files":12})", "Started { total_files: 12 }"},
      {ImportEvent::imported(id, "/a b.mp4", "video"),
       R"({"type":"file_imported","asset_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","path":"/a b.mp4","asset_kind":"video"})",
       "FileImported { asset_id: 67e55044-10b1-426f-9247-bb680e5fe0c8, path: \"/a b.mp4\", asset_kind: \"video\" }"},
      {ImportEvent::imported(id, "/card/a.jpg", "photo", "the source cannot be removed, so both are kept: e"),
       R"({"type":"file_imported","asset_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","path":"/card/a.jpg","asset_kind":"photo","warning":"the source cannot be removed, so both are kept: e"})",
       "FileImported { asset_id: 67e55044-10b1-426f-9247-bb680e5fe0c8, path: \"/card/a.jpg\", asset_kind: \"photo\", "
       "warning: \"the source cannot be removed, so both are kept: e\" }"},
      {ImportEvent::skipped("/x", id), R"({"type":"file_skipped","path":"/x","existing_asset_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})",
       "FileSkipped { path: \"/x\", existing_asset_id: 67e55044-10b1-426f-9247-bb680e5fe0c8 }"},
      {ImportEvent::failed("", "boom \"x\""), R"({"type":"file_failed","path":"","error":"boom \"x\""})",
       "FileFailed { path: \"\", error: \"boom \\\"x\\\"\" }"},
      {ImportEvent::finished(stats),
       R"({"type":"finished","stats":{"total_files":3,"imported_photos":0,"imported_videos":1,"restored":0,"skipped":0,"failed":0,"not_media":0,"cancelled":false}})",
       "Finished { stats: ImportStats { total_files: 3, imported_photos: 0, imported_videos: 1, restored: 0, skipped: 0, "
       "failed: 0, not_media: 0, cancelled: false } }"},
  };
  for (const auto& c : cases) {
    auto json = to_json(c.event);
    ASSERT_TRUE(json);
    EXPECT_EQ(json->dump(), c.json);
    EXPECT_EQ(debug_text(c.event), c.debug);
  }
  // JSON text has to be valid UTF-8, but a file name on Linux can hold other bytes. Such a path
  // yields an error instead of altered text.
  EXPECT_EQ(to_json(ImportEvent::file_started("bad \xff")).error(), "path contains invalid UTF-8 characters");

  // Only exactly "video" counts as a video.
  ImportStats counted;
  // "Video" with a capital, "photo" and the empty kind all count as photos, which gives one video
  // and three photos.
  for (const char* kind : {"video", "Video", "photo", ""}) record(counted, ImportEvent::imported(id, "/p", kind));
  record(counted, ImportEvent::started(9));
  EXPECT_EQ(counted.imported_videos, 1u);
  EXPECT_EQ(counted.imported_photos, 3u);
  // Recording a Started event does not set the total, so whoever keeps the stats has to fill in
  // total_files separately.
  EXPECT_EQ(counted.total_files, 0u);
}

}  // namespace
}  // namespace vornelic::import
