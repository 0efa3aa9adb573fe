// One file into an open library: what reaches the catalog, the library folder
// and the journal for a photo, a video, known content, content in the trash,
// waiting remote ops, lost jobs and bad input.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <thread>

#include <sys/stat.h>

#include "core/hash/content_hash.h"
#include "core/import/import_file.h"
#include "core/import/reconcile.h"
#include "core/import/store.h"
#include "core/library/paths.h"
#include "core/oplog/op.h"
#include "core/oplog/store.h"
#include "tests/import/import_support.h"
#include "tests/support/exif_writer.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/tmpfs.h"

namespace vornelic::import::pipeline {
namespace {

namespace fs = std::filesystem;
using testing_support::OpenLibrary;
using vornelic::testing::ExifBlock;
using vornelic::testing::ExifEntry;

Result<ImportEvent, library::LibraryError> run(ImportItem item, std::shared_ptr<const ImportContext> ctx,
                                               const OpenLibrary& lib) {
  return vornelic::testing::run_awaitable(import_file(std::move(item), std::move(ctx), lib.library->pool));
}

ImportItem copy_item(const fs::path& source, std::string destination) {
  ImportItem item;
  item.source = source;
  item.placement = destination::CopyTo{std::move(destination)};
  return item;
}

// A 400 x 300 JPEG taken 2024-06-01 12:00:00 at +02:00, turned by orientation 6.
std::string camera_jpeg(const vornelic::testing::TempDir& dir, std::string_view name, bool with_offset = true) {
  ExifBlock block;
  block.ifd0.push_back(ExifEntry::short_(0x0112, 6));
  block.ifd0.push_back(ExifEntry::ascii(0x010f, "Testmaker"));
  block.exif.push_back(ExifEntry::ascii(0x9003, "2024:06:01 12:00:00"));
  if (with_offset) block.exif.push_back(ExifEntry::ascii(0x9011, "+02:00"));
  return vornelic::testing::jpeg_with_exif(vornelic::testing::gradient_jpeg(dir, name, 400, 300), block);
}

std::string asset_field(const OpenLibrary& lib, const std::string& id, const std::string& column) {
  auto conn = lib.library->pool->acquire();
  auto st = (*conn)->prepare("SELECT COALESCE(CAST(" + column + " AS TEXT), 'NULL') FROM assets WHERE id = ?1");
  st->bind(1, id);
  EXPECT_TRUE(*st->step());
  return st->column_text(0);
}

TEST(ImportFile, APhotoArrivesWithEverythingThatBelongsToItInOneCommit) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.library);
  const fs::path source = lib.dir / "in/beach.jpg";
  vornelic::testing::write_text(source, camera_jpeg(lib.dir, "grad.jpg"));
  auto ctx = lib.context();
  ctx->importer_offset_minutes = 60;

  auto outcome = run(copy_item(source, "2024/2024-06/beach.jpg"), ctx, lib);
  ASSERT_TRUE(outcome) << outcome.error().display();
  ASSERT_EQ(outcome->kind, ImportEvent::Kind::FileImported) << debug_text(*outcome);
  EXPECT_EQ(outcome->asset_kind, "photo");
  EXPECT_EQ(outcome->path, source.string());
  const std::string id = outcome->asset_id;

  EXPECT_EQ(vornelic::testing::read_text(lib.root() / "2024/2024-06/beach.jpg"), vornelic::testing::read_text(source));
  // 12:00 local at +02:00 is 10:00 UTC; the turned picture is 300 wide.
  EXPECT_EQ(asset_field(lib, id, "capture_time"), "1717236000000");
  EXPECT_EQ(asset_field(lib, id, "width"), "300");
  EXPECT_EQ(asset_field(lib, id, "height"), "400");
  EXPECT_EQ(asset_field(lib, id, "orientation"), "6");
  EXPECT_EQ(asset_field(lib, id, "mime_type"), "image/jpeg");
  EXPECT_EQ(asset_field(lib, id, "original_path"), "2024/2024-06/beach.jpg");
  EXPECT_EQ(asset_field(lib, id, "size_bytes"), std::to_string(fs::file_size(source)));
  EXPECT_EQ(asset_field(lib, id, "media_type_scan_status"), "scanned");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM thumbs WHERE size = 512 AND width = 300 AND height = 400"), 1);
  const auto hash = hash::hash_file(source);
  ASSERT_TRUE(hash);
  EXPECT_TRUE(fs::exists(library::thumbnail_path(lib.root(), *hash, 512)));
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM exif WHERE json LIKE '%Testmaker%'"), 1);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets_fts WHERE assets_fts MATCH 'testmaker'"), 1);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets_fts WHERE assets_fts MATCH 'beach'"), 1);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM sync_outbox WHERE op_json LIKE '%file_added%2024/2024-06/beach.jpg%'"), 1);

  // No offset tag: the importer's offset applies (12:00 at +01:00 is 11:00 UTC).
  const fs::path plain = lib.dir / "in/plain.jpg";
  vornelic::testing::write_text(plain, camera_jpeg(lib.dir, "grad2.jpg", false) + "x");
  auto second = run(copy_item(plain, "2024/plain.jpg"), ctx, lib);
  ASSERT_TRUE(second && second->kind == ImportEvent::Kind::FileImported);
  EXPECT_EQ(asset_field(lib, second->asset_id, "capture_time"), "1717239600000");
}

TEST(ImportFile, KnownContentIsSkippedAndTrashedContentRestoredWithoutPlacing) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.library);
  const fs::path source = lib.dir / "in/a.png";
  vornelic::testing::write_text(source, vornelic::testing::reference_png(lib.dir));
  auto ctx = lib.context();
  auto first = run(copy_item(source, "a.png"), ctx, lib);
  ASSERT_TRUE(first && first->kind == ImportEvent::Kind::FileImported);

  auto again = run(copy_item(source, "again.png"), ctx, lib);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, ImportEvent::skipped(source.string(), first->asset_id));
  EXPECT_FALSE(fs::exists(lib.root() / "again.png"));

  vornelic::testing::exec_sql(lib.pool(), "UPDATE assets SET deleted_at = 5");
  ImportItem move;
  move.source = source;
  move.placement = destination::MoveTo{"moved.png"};
  auto restored = run(move, ctx, lib);
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored, ImportEvent::restored(first->asset_id, source.string()));
  EXPECT_TRUE(fs::exists(source));
  EXPECT_FALSE(fs::exists(lib.root() / "moved.png"));
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets WHERE deleted_at IS NULL"), 1);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM sync_outbox WHERE op_json LIKE '%deleted_at%'"), 1);
}

// The folder watch can meet a file the import has placed before the import
// commits its row. It leaves a file an import is placing alone; where it still
// indexed the file first, the import takes that row over: either way the import
// reports its file as added, with its own fields, and one row holds it.
TEST(ImportFile, TheWatchMeetingAPlacedFileLeavesItToTheImport) {
  struct Case {
    const char* what;
    bool name_taken;       // other content at the planned name: placed as "beach (2).jpg"
    bool before_record;    // the watch indexed the file as if no record were there
    std::uint64_t indexed;  // by the watch's pass
  };
  const Case cases[] = {
      {"the pass meets the placed file", false, false, 0},
      {"the pass meets it under the numbered name", true, false, 1},
      {"the watch indexed it first", false, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpenLibrary lib;
    ASSERT_TRUE(lib.library);
    const fs::path source = lib.dir / "in/beach.jpg";
    vornelic::testing::write_text(source, camera_jpeg(lib.dir, "grad.jpg", false));
    if (c.name_taken)
      vornelic::testing::write_text(lib.root() / "2024/beach.jpg", vornelic::testing::gradient_jpeg(lib.dir, "other.jpg", 40, 30));
    const std::string placed = c.name_taken ? "2024/beach (2).jpg" : "2024/beach.jpg";
    const auto hash = hash::hash_file(source);
    ASSERT_TRUE(hash);
    auto ctx = lib.context();
    ctx->importer_offset_minutes = 60;
    const std::int64_t began = now_ms();
    std::uint64_t indexed = 0;
    ctx->at_stage = [&](std::string_view stage) {
      if (stage != "placed") return;
      // The watch's pass runs on a thread of its own.
      std::thread([&] {
        if (c.before_record) {
          auto got = vornelic::testing::run_awaitable(import_file(
              reconcile::in_place_item(lib.root(), placed, *hash),
              reconcile::pass_import_context(reconcile::ReconcileContext{lib.library, ctx->decoders}, 0),
              lib.library->pool));
          ASSERT_TRUE(got && got->kind == ImportEvent::Kind::FileImported);
          ++indexed;
        } else {
          auto got = vornelic::testing::run_awaitable(reconcile::reconcile_tree(
              reconcile::ReconcileContext{lib.library, ctx->decoders}, reconcile::ReconcileRun{}));
          ASSERT_TRUE(got) << got.error().display();
          indexed = got->new_indexed;
        }
      }).join();
    };
    auto outcome = run(copy_item(source, "2024/beach.jpg"), ctx, lib);
    ASSERT_TRUE(outcome) << outcome.error().display();
    ASSERT_EQ(outcome->kind, ImportEvent::Kind::FileImported) << debug_text(*outcome);
    EXPECT_EQ(indexed, c.indexed);
    const std::string id = outcome->asset_id;
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), c.name_taken ? 2 : 1);
    EXPECT_EQ(asset_field(lib, id, "original_path"), placed);
    EXPECT_EQ(vornelic::testing::read_text(lib.root() / placed), vornelic::testing::read_text(source));
    // The import's fields: its importer offset (12:00 at +01:00), its time.
    EXPECT_EQ(asset_field(lib, id, "capture_time"), "1717239600000");
    EXPECT_GE(std::stoll(asset_field(lib, id, "imported_at")), began);
    EXPECT_EQ(asset_field(lib, id, "width"), "300");
    EXPECT_EQ(asset_field(lib, id, "mime_type"), "image/jpeg");
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM thumbs WHERE asset_id = '" + id + "'"), 1);
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM exif WHERE asset_id = '" + id + "' AND json LIKE '%Testmaker%'"), 1);
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets_fts WHERE assets_fts MATCH 'testmaker'"), 1);
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM sync_outbox WHERE op_json LIKE '%file_added%" + placed + "%'"), 1);
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM import_placements"), 0);
  }
}

TEST(ImportFile, AMoveFromAReadOnlyMediumImportsTheCopyAndKeepsTheSource) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.library);
  vornelic::testing::ScopedTmpfs card(lib.dir / "card", 4 * 1024 * 1024);
  if (!card.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  const fs::path source = card.path() / "DCIM/IMG_1.jpg";
  fs::create_directories(source.parent_path());
  vornelic::testing::write_text(source, camera_jpeg(lib.dir, "grad.jpg"));
  ASSERT_TRUE(card.make_read_only());

  ImportItem move;
  move.source = source;
  move.placement = destination::MoveTo{"2024/2024-06/IMG_1.jpg"};
  vornelic::testing::LogCapture log;
  auto outcome = run(move, lib.context(), lib);
  ASSERT_TRUE(outcome) << outcome.error().display();
  ASSERT_EQ(outcome->kind, ImportEvent::Kind::FileImported) << debug_text(*outcome);
  EXPECT_EQ(outcome->warning, "the source cannot be removed, so both are kept: Read-only file system (os error 30)");
  EXPECT_EQ(log.count("both are kept"), 1);

  // The copy is the asset; the source is still whole on the card.
  EXPECT_EQ(asset_field(lib, outcome->asset_id, "original_path"), "2024/2024-06/IMG_1.jpg");
  EXPECT_EQ(vornelic::testing::read_text(lib.root() / "2024/2024-06/IMG_1.jpg"), vornelic::testing::read_text(source));
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM thumbs"), 1);

  // A plain import reports no warning and its message has no such member.
  const fs::path plain = lib.dir / "in/plain.png";
  vornelic::testing::write_text(plain, vornelic::testing::reference_png(lib.dir));
  auto copied = run(copy_item(plain, "plain.png"), lib.context(), lib);
  ASSERT_TRUE(copied && copied->kind == ImportEvent::Kind::FileImported);
  EXPECT_TRUE(copied->warning.empty());
}

TEST(ImportFile, OpsOtherDevicesLeftWaitingAreAppliedBeforeTheCommit) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.library);
  const fs::path source = lib.dir / "in/fav.png";
  vornelic::testing::write_text(source, vornelic::testing::reference_png(lib.dir));
  const auto hash = *hash::hash_file(source);
  const std::string entity = oplog::EntityKey::asset(hash).format();
  oplog::Op op{oplog::Hlc{1'600'000'000'000, 0, Uuid::new_v4()}, oplog::EntityKey::asset(hash),
               oplog::OpValue::favorite(true)};
  {
    auto conn = lib.library->pool->acquire();
    ASSERT_TRUE(oplog::store::put_pending(**conn, entity, "favorite", *op.to_json(), 1));
    ASSERT_TRUE(oplog::store::put_pending(**conn, entity, "rating", "{not json", 1));
  }
  auto outcome = run(copy_item(source, "fav.png"), lib.context(), lib);
  ASSERT_TRUE(outcome && outcome->kind == ImportEvent::Kind::FileImported);
  EXPECT_EQ(asset_field(lib, outcome->asset_id, "favorite"), "1");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM sync_pending"), 0);

  // Without file ops nothing of the placement is journaled.
  const fs::path other = lib.dir / "in/other.png";
  vornelic::testing::write_text(other, vornelic::testing::read_text(source) + "tail");
  auto ctx = lib.context();
  ctx->record_file_ops = false;
  const auto before = lib.count("SELECT COUNT(*) FROM sync_outbox");
  auto quiet = run(copy_item(other, "other.png"), ctx, lib);
  ASSERT_TRUE(quiet && quiet->kind == ImportEvent::Kind::FileImported);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM sync_outbox"), before);
}

// The thumbnail is written while the copy is placed: when only the thumbnail
// fails (its folder's place is taken by a file), the placed copy is undone and
// the file fails with the thumbnail's error; when the copy fails too, its
// error is the file's.
TEST(ImportFile, AFailedThumbnailWriteUndoesThePlacedCopyAndAFailedCopyComesFirst) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.library);
  const fs::path source = lib.dir / "in/beach.jpg";
  vornelic::testing::write_text(source, camera_jpeg(lib.dir, "grad.jpg"));
  const auto hash = hash::hash_file(source);
  ASSERT_TRUE(hash);
  const fs::path folder = library::thumbnail_path(lib.root(), *hash, 512).parent_path();
  fs::create_directories(folder.parent_path());
  vornelic::testing::write_text(folder, "not a folder");

  auto outcome = run(copy_item(source, "2024/beach.jpg"), lib.context(), lib);
  ASSERT_TRUE(outcome) << outcome.error().display();
  ASSERT_EQ(outcome->kind, ImportEvent::Kind::FileFailed) << debug_text(*outcome);
  EXPECT_TRUE(outcome->error.starts_with("thumb write failed: ")) << outcome->error;
  EXPECT_FALSE(fs::exists(lib.root() / "2024/beach.jpg"));
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 0);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM import_placements"), 0);

  // The destination's folder is a file as well: the copy's failure is told.
  vornelic::testing::write_text(lib.root() / "2025", "not a folder");
  auto both = run(copy_item(source, "2025/beach.jpg"), lib.context(), lib);
  ASSERT_TRUE(both) << both.error().display();
  ASSERT_EQ(both->kind, ImportEvent::Kind::FileFailed) << debug_text(*both);
  EXPECT_TRUE(both->error.starts_with("copy failed: ")) << both->error;
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 0);
}

// The orientation work dies on its pool thread.
util::RgbaImage die(util::RgbaImage, std::uint32_t) { throw std::runtime_error("orientation blew up"); }

TEST(ImportFile, ADeadOrientationJobLeavesTheAssetWithoutAThumbnailNotWithAPlaceholder) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.library);
  vornelic::testing::LogCapture log;
  const fs::path source = lib.dir / "in/turned.jpg";
  vornelic::testing::write_text(source, camera_jpeg(lib.dir, "g.jpg"));
  auto ctx = lib.context();
  ctx->orient_job = die;
  auto outcome = run(copy_item(source, "turned.jpg"), ctx, lib);
  ASSERT_TRUE(outcome && outcome->kind == ImportEvent::Kind::FileImported) << debug_text(*outcome);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM thumbs"), 0);
  EXPECT_FALSE(fs::exists(library::thumbnail_path(lib.root(), *hash::hash_file(source), 512)));
  EXPECT_EQ(asset_field(lib, outcome->asset_id, "width"), "300");
  EXPECT_EQ(log.count("[import] orient_blocking joined with error: a background job panicked: orientation blew up"), 1);
  EXPECT_EQ(log.count("a background job panicked"), 2) << "the pool logs what it caught, the import what it lost";
}

// A 96x64 one-second clip waiting in the library's import folder.
fs::path clip_in(const OpenLibrary& lib) {
  const fs::path source = lib.dir / "in/clip.mp4";
  fs::create_directories(source.parent_path());
  vornelic::testing::make_video(source, {.width = 96, .height = 64, .duration = "1"});
  return source;
}

TEST(ImportFile, AVideoIsHashedAsAStreamAndGetsItsFirstFrame) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.library);
  const fs::path source = clip_in(lib);
  auto outcome = run(copy_item(source, "clip.mp4"), lib.context(), lib);
  ASSERT_TRUE(outcome && outcome->kind == ImportEvent::Kind::FileImported) << debug_text(*outcome);
  EXPECT_EQ(outcome->asset_kind, "video");
  EXPECT_EQ(asset_field(lib, outcome->asset_id, "kind"), "video");
  EXPECT_EQ(asset_field(lib, outcome->asset_id, "mime_type"), "video/mp4");
  EXPECT_EQ(asset_field(lib, outcome->asset_id, "width"), "96");
  EXPECT_EQ(asset_field(lib, outcome->asset_id, "size_bytes"), std::to_string(fs::file_size(source)));
  EXPECT_NE(asset_field(lib, outcome->asset_id, "duration_ms"), "NULL");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM thumbs WHERE width = 96 AND height = 64"), 1);
  const auto stored = hash::hash_file(lib.root() / "clip.mp4");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets WHERE hex(original_hash) = upper('" + stored->to_hex() + "')"), 1);
}

// ffmpeg that cannot give the first frame never fails the file: the video
// arrives without a thumbnail, its size as the container tells it.
TEST(ImportFile, AVideoWhoseFirstFrameCannotBeTakenArrivesWithoutAThumbnail) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.library);
  const fs::path source = clip_in(lib);
  const fs::path broken = lib.dir / "bin/ffmpeg";
  vornelic::testing::write_text(broken, "#!/bin/sh\necho 'no frames today' >&2\nexit 1\n");
  fs::permissions(broken, fs::perms::owner_all);
  vornelic::testing::ScopedEnv ffmpeg("VORNELIC_FFMPEG_PATH", broken.c_str());
  vornelic::testing::LogCapture log;

  auto outcome = run(copy_item(source, "clip.mp4"), lib.context(), lib);
  ASSERT_TRUE(outcome) << outcome.error().display();
  ASSERT_EQ(outcome->kind, ImportEvent::Kind::FileImported) << debug_text(*outcome);
  EXPECT_EQ(outcome->asset_kind, "video");
  EXPECT_EQ(asset_field(lib, outcome->asset_id, "kind"), "video");
  EXPECT_EQ(asset_field(lib, outcome->asset_id, "width"), "96");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM thumbs"), 0);
  EXPECT_TRUE(fs::exists(lib.root() / "clip.mp4"));
  EXPECT_EQ(log.count("[import] video frame extraction failed: "), 1);
}

// A file found in place is read only through the descriptor it was hashed
// through: swapped for a link to another picture after that, its size still
// comes from the file that was hashed (a photo whose thumbnail another device
// made already, a video whose first frame cannot be taken), not the link's.
TEST(ImportFile, AFileFoundInPlaceIsReadThroughTheDescriptorItWasHashedThrough) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&, int w, int h)> make;
    bool video;
  };
  const Case cases[] = {
      {"photo.jpg",
       [](const fs::path& path, int w, int h) {
         vornelic::testing::TempDir tmp;
         vornelic::testing::write_text(path, vornelic::testing::gradient_jpeg(tmp, "g.jpg", w, h));
       },
       false},
      {"clip.mp4",
       [](const fs::path& path, int w, int h) {
         vornelic::testing::make_video(path, {.width = w, .height = h, .duration = "1"});
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenLibrary lib;
    ASSERT_TRUE(lib.library);
    const fs::path file = lib.root() / c.name;
    c.make(file, 96, 64);
    const fs::path other = lib.dir / ("other-" + c.name);
    c.make(other, 160, 48);
    // The video's first frame cannot be taken: its size is read from the file.
    const fs::path broken = lib.dir / "bin/ffmpeg";
    vornelic::testing::write_text(broken, "#!/bin/sh\nexit 1\n");
    fs::permissions(broken, fs::perms::owner_all);
    vornelic::testing::ScopedEnv ffmpeg("VORNELIC_FFMPEG_PATH", broken.c_str());
    if (!c.video) {
      // The photo's thumbnail is there already, as another device wrote it.
      const auto hash = hash::hash_file(file);
      ASSERT_TRUE(hash);
      const fs::path thumb = library::thumbnail_path(lib.root(), *hash, 512);
      fs::create_directories(thumb.parent_path());
      vornelic::testing::TempDir tmp;
      vornelic::testing::write_text(thumb, vornelic::testing::convert_to(tmp, "t.webp", {"-size", "96x64", "xc:gray"}));
    }
    auto ctx = lib.context();
    ctx->at_stage = [&](std::string_view stage) {
      if (stage != "placed") return;
      fs::remove(file);
      fs::create_symlink(other, file);
    };
    ImportItem item;
    item.source = file;
    item.placement = destination::InPlace{};
    auto outcome = run(item, ctx, lib);
    ASSERT_TRUE(outcome) << outcome.error().display();
    ASSERT_EQ(outcome->kind, ImportEvent::Kind::FileImported) << debug_text(*outcome);
    EXPECT_EQ(asset_field(lib, outcome->asset_id, "width"), "96");
    EXPECT_EQ(asset_field(lib, outcome->asset_id, "height"), "64");
  }
}

TEST(ImportFile, BadInputIsOneFailureEachAndLeavesNothingBehind) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.library);
  vornelic::testing::write_text(lib.dir / "in/notes.txt", "just words");
  vornelic::testing::write_text(lib.dir / "in/broken.jpg", "\xff\xd8\xff\xe0 truncated");
  ::mkfifo((lib.dir / "in/pipe.jpg").c_str(), 0600);
  struct Case {
    const char* name;
    ImportEvent::Kind kind;
    const char* error_start;
  } cases[] = {
      {"notes.txt", ImportEvent::Kind::FileNotMedia, nullptr},
      {"vanished.jpg", ImportEvent::Kind::FileFailed, "No such file or directory"},
      {"broken.jpg", ImportEvent::Kind::FileFailed, "decode failed: "},
      {"pipe.jpg", ImportEvent::Kind::FileFailed, "hash failed: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = run(copy_item(lib.dir / "in" / c.name, std::string("out/") + c.name), lib.context(), lib);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, c.kind) << debug_text(*outcome);
    if (c.error_start) {
      EXPECT_TRUE(outcome->error.starts_with(c.error_start)) << outcome->error;
      // Said once: the decoder's error names its own kind.
      EXPECT_EQ(outcome->error.find(c.error_start, 1), std::string::npos) << outcome->error;
    }
    EXPECT_FALSE(fs::exists(lib.root() / "out" / c.name));
  }
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 0);

  // A catalog row of this content whose id is no UUID: placed, then undone.
  const fs::path png = lib.dir / "in/x.png";
  vornelic::testing::write_text(png, vornelic::testing::reference_png(lib.dir));
  vornelic::testing::exec_sql(lib.pool(),
                              "INSERT INTO assets (id, kind, original_path, original_hash, filename, imported_at) "
                              "VALUES ('not-a-uuid', 'photo', 'x', unhex('" + hash::hash_file(png)->to_hex() +
                                  "'), 'x', 0)");
  auto odd = run(copy_item(png, "x.png"), lib.context(), lib);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().display(), "database error: stored asset id is not a UUID");
  EXPECT_FALSE(fs::exists(lib.root() / "x.png"));
}


// Files whose rows come while another file's are written go in together: each
// one still all or nothing. Twelve files at once: ten new, one whose id another
// already took (its INSERT fails) and one whose content another brings too.
TEST(InsertAsset, RowsWrittenTogetherAreEachAllOrNothing) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.library);
  const auto ctx = lib.context();
  std::vector<store::NewAsset> assets(12);
  for (std::size_t i = 0; i < assets.size(); ++i) {
    store::NewAsset& a = assets[i];
    a.id = Uuid::new_v4();
    a.kind = "photo";
    a.stored_path = "2024/IMG_" + std::to_string(i) + ".jpg";
    a.filename = "IMG_" + std::to_string(i) + ".jpg";
    a.hash = hash::ContentHash::of_bytes("content " + std::to_string(i));
    a.imported_at = 1'700'000'000'000;
    a.mime_type = "image/jpeg";
    a.placed = true;
  }
  assets[10].id = assets[0].id;
  assets[11].hash = assets[1].hash;
  std::vector<std::optional<Result<store::InsertOutcome, library::LibraryError>>> outcomes(assets.size());
  {
    std::vector<std::jthread> writers;
    for (std::size_t i = 0; i < assets.size(); ++i)
      writers.emplace_back([&, i] { outcomes[i] = store::insert_asset(lib.pool(), *ctx, assets[i]); });
  }
  int inserted = 0, failed = 0, present = 0;
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(outcome);
    if (!*outcome) ++failed;
    else if (std::holds_alternative<store::AlreadyPresent>(**outcome)) ++present;
    else ++inserted;
  }
  EXPECT_EQ(inserted, 10);
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(present, 1);
  // Every inserted file has its row, EXIF, search row and one file_added op; the
  // one that failed left none of them.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 10);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM exif"), 10);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM sync_outbox"), 10);
  const auto& loser = outcomes[0] && *outcomes[0] ? assets[10] : assets[0];
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets WHERE original_path = '" + loser.stored_path + "'"), 0);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM exif WHERE asset_id NOT IN (SELECT id FROM assets)"), 0);
}

}  // namespace
}  // namespace vornelic::import::pipeline
