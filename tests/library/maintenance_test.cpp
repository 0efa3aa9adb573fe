/*
 * Checks the housekeeping done on an open library: maintenance, which checks integrity and removes
 * masks and face crops that nothing uses, and the trash reaper, which purges photos deleted long
 * enough ago. Tests insert catalog rows directly and write small files at the paths the library
 * code computes, then pass the current time as an argument, so intervals pass without waiting. A
 * file name carries the content hash that links it to a catalog row, and that link decides whether
 * the file may go. Whatever is unknown, unreadable or in use elsewhere is kept.
 */
#include "core/library/maintenance.h"

#include <gtest/gtest.h>

#include "core/editor/edit_stack.h"
#include "core/library/library_boot.h"
#include "core/library/ml_job.h"
#include "core/library/paths.h"
#include "core/util/json_strict.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/library_host.h"
#include "tests/support/temp_dir.h"

namespace vornelic::library::maintenance {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

struct World {
  TempDir dir;
  testing::TestDevice device = testing::make_device(dir / "local");
  testing::FakeHost host{&device.context};
  // Shares ownership with host.current, so the library stays open for the whole test.
  std::shared_ptr<Library> lib;
  // Numbers the assets so that each gets its own hash. Equal hashes would give two assets the same
  // photo path and the same mask path.
  int next = 0;

  World() {
    auto made = library_boot::create_library(dir / "lib", host);
    EXPECT_TRUE(made) << made.error();
    lib = host.current;
  }

  // A photo with a fresh id and content hash; returns (id, hash).
  std::pair<std::string, hash::ContentHash> add_asset(std::optional<std::int64_t> deleted_at = std::nullopt,
                                                      std::string face_status = "scanned") {
    const std::string id = Uuid::new_v4().to_string();
    const auto h = hash::ContentHash::of_bytes("asset " + std::to_string(next++));
    // Tests that need the photo's path rebuild it from the first eight hex digits in the same way,
    // so the two must change together.
    const std::string rel = "photos/" + h.to_hex().substr(0, 8) + ".jpg";
    testing::write_text(lib->root / rel, "jpeg");
    testing::insert_asset(*lib->pool, {.id = id, .original_path = rel, .hash = h, .filename = "a.jpg",
                                       .deleted_at = deleted_at, .face_scan_status = face_status});
    return {id, h};
  }
  // Can be called again for the same asset: the conflict clause replaces the stack and leaves the
  // row's version and time as they were.
  void set_stack(const std::string& id, const std::string& stack) {
    testing::exec_sql(*lib->pool,
                      "INSERT INTO edits (asset_id, version, stack_json, updated_at) VALUES (?1, 1, ?2, 0) "
                      "ON CONFLICT (asset_id) DO UPDATE SET stack_json = excluded.stack_json",
                      {id, stack});
  }
};

// One stack with an operation that needs the subject mask, and below it one whose operations do
// not. They are serialized by the editor itself, so they keep to the format that the mask check
// parses.
const std::string kMasked = editor::EditStack{{editor::MaskedAdjust{}}}.to_json();
const std::string kAdjustOnly = editor::EditStack{{editor::Adjust{}, editor::CropRotate{0, 0, 1, 1, 0}}}.to_json();

TEST(Maintenance, DueTracking) {
  World w;
  EXPECT_EQ(status(*w.lib).to_json(), R"({"last_run_unix_ms":null,"integrity_ok":null})");
  const std::int64_t now = 1'750'000'000'000;
  auto first = run_maintenance_if_due(now, *w.lib);
  ASSERT_TRUE(first) << first.error();
  // The result has two layers: an error if the run failed, otherwise an optional that is empty
  // when no run was due and holds the integrity result when one took place.
  EXPECT_EQ(*first, std::optional<bool>(true));
  EXPECT_EQ(status(*w.lib).to_json(), R"({"last_run_unix_ms":1750000000000,"integrity_ok":true})");
  // One millisecond short of the interval is not yet due, while the full interval two lines below
  // is, so the boundary is inclusive.
  EXPECT_EQ(*run_maintenance_if_due(now + kMaintenanceIntervalMs - 1, *w.lib), std::nullopt);
  EXPECT_EQ(*run_maintenance_if_due(now - 5, *w.lib), std::nullopt);  // a last run in the future
  EXPECT_EQ(*run_maintenance_if_due(now + kMaintenanceIntervalMs, *w.lib), std::optional<bool>(true));

  // Malformed stored values read as absent.
  for (const char* bad : {"\"1750000000000\"", "1.5", "18446744073709551615"}) {
    // The last value is a valid unsigned number but exceeds the largest signed 64-bit one,
    // 9223372036854775807, so it cannot be a time. Reading it as absent makes maintenance due
    // again instead of blocking it.
    ASSERT_TRUE(w.lib->device_settings.set("maintenance.last_run_unix_ms", json::Value::parse(bad)));
    EXPECT_FALSE(status(*w.lib).last_run_unix_ms) << bad;
    EXPECT_TRUE(maintenance_due(status(*w.lib), now)) << bad;
  }
}

TEST(Maintenance, OrphanMasks) {
  World w;
  auto [masked, masked_hash] = w.add_asset();
  auto [broken, broken_hash] = w.add_asset();
  auto [plain, plain_hash] = w.add_asset();
  auto [no_edit, no_edit_hash] = w.add_asset();
  w.set_stack(masked, kMasked);
  // An edit that cannot be parsed might still use its mask, so its mask has to survive.
  w.set_stack(broken, "{not json");
  w.set_stack(plain, kAdjustOnly);
  const auto unknown_hash = hash::ContentHash::of_bytes("on another device only");
  const fs::path masks = hidden_dir(w.lib->root) / "masks";
  for (const auto& h : {masked_hash, broken_hash, plain_hash, no_edit_hash, unknown_hash})
    testing::write_text(mask_path(w.lib->root, h), "png");
  // Neither file is a mask in its proper place: one has another name, the other sits above the
  // two-letter folders. The second carries the hash of an asset whose real mask is removed, so the
  // place counts as well as the name.
  testing::write_text(masks / "ab/notes.txt", "x");
  testing::write_text(masks / (plain_hash.to_hex() + ".subject.png"), "top level");

  // Called directly and not through the due check, so the second run at time 2 is not held back by
  // the interval.
  ASSERT_TRUE(run_maintenance(1, *w.lib));
  EXPECT_TRUE(fs::exists(mask_path(w.lib->root, masked_hash)));
  EXPECT_TRUE(fs::exists(mask_path(w.lib->root, broken_hash)));
  EXPECT_FALSE(fs::exists(mask_path(w.lib->root, plain_hash)));
  EXPECT_FALSE(fs::exists(mask_path(w.lib->root, no_edit_hash)));
  // Not indexed here yet: the mask may belong to another device's edit.
  EXPECT_TRUE(fs::exists(mask_path(w.lib->root, unknown_hash)));
  EXPECT_TRUE(fs::exists(masks / "ab/notes.txt"));
  EXPECT_TRUE(fs::exists(masks / (plain_hash.to_hex() + ".subject.png")));

  // The edit reverted to an empty stack: the next run removes the mask.
  w.set_stack(masked, R"({"ops":[]})");
  ASSERT_TRUE(run_maintenance(2, *w.lib));
  EXPECT_FALSE(fs::exists(mask_path(w.lib->root, masked_hash)));
}

TEST(Maintenance, OrphanFaceCrops) {
  struct Case {
    const char* what;
    bool pending_scan;
    bool other_lease;
    bool removed;
  };
  const Case cases[] = {
      {"nothing in the way", false, false, true},
      {"a face scan is pending", true, false, false},
      {"another device holds the lease", false, true, false},
  };
  for (const auto& c : cases) {
    World w;
    auto [id, h] = w.add_asset();
    // The pending asset is a different one, yet it stops the removal for the whole library.
    if (c.pending_scan) w.add_asset(std::nullopt, "pending");
    // Only this face gets a row in the catalog. The other exists merely as a file name, which is
    // what makes its crop an orphan.
    const Uuid kept_face = Uuid::new_v4();
    const Uuid gone_face = Uuid::new_v4();
    testing::exec_sql(*w.lib->pool, "INSERT INTO faces (id, asset_id) VALUES (?1, ?2)", {kept_face.to_string(), id});
    const auto unknown = hash::ContentHash::of_bytes("not here");
    // Three crops: a known asset with a known face, a known asset with an unknown face, and an
    // unknown asset. Only the middle one may ever go, since the last may belong to a photo that is
    // not indexed here.
    for (const auto& [asset, face] : {std::pair{h, kept_face}, std::pair{h, gone_face}, std::pair{unknown, gone_face}})
      testing::write_text(face_crop_path(w.lib->root, asset, face), "webp");
    if (c.other_lease) {
      // Taken from the device's clock so that the lease is fresh and within its lifetime. Its
      // random device id makes the holder someone other than this device.
      const std::uint64_t now = w.device.clock->now;
      ml_job::LeaseRecord other{Uuid::new_v4(), Uuid::new_v4(), "laptop", now, now, ml_job::kLeaseTtlMs};
      testing::write_text(ml_job::lease_path(w.lib->root), other.to_json());
    }
    ASSERT_TRUE(run_maintenance(1, *w.lib)) << c.what;
    EXPECT_TRUE(fs::exists(face_crop_path(w.lib->root, h, kept_face))) << c.what;
    EXPECT_EQ(!fs::exists(face_crop_path(w.lib->root, h, gone_face)), c.removed) << c.what;
    EXPECT_TRUE(fs::exists(face_crop_path(w.lib->root, unknown, gone_face))) << c.what;
  }
}

// Another computer sharing the library replaced a folder by a link to one
// outside it: removals walk beneath the root and never reach through.
TEST(Maintenance, RemovalsNeverFollowALinkOutOfTheLibrary) {
  struct Case {
    const char* what;
    std::string linked;  // the folder replaced by a link, relative to the root
  };
  const Case cases[] = {
      {"masks folder", ".vornelic/masks"},
      {"face crops folder", ".vornelic/faces"},
      {"purged original's folder", "photos"},
      {"thumbnails folder", ".vornelic/thumbnails"},
  };
  for (const auto& c : cases) {
    World w;
    const std::int64_t ten = 1'750'000'000'000;
    auto [plain, plain_hash] = w.add_asset();
    w.set_stack(plain, kAdjustOnly);  // its mask is an orphan
    testing::write_text(mask_path(w.lib->root, plain_hash), "png");
    const Uuid gone_face = Uuid::new_v4();
    testing::write_text(face_crop_path(w.lib->root, plain_hash, gone_face), "webp");
    // Deleted one millisecond longer ago than the retention time, so the reaper has a photo to
    // purge in every case.
    auto [old_id, old_hash] = w.add_asset(ten - kTrashRetentionMs - 1);
    testing::exec_sql(*w.lib->pool,
                      "INSERT INTO thumbs (asset_id, size, path, width, height, generated_at) VALUES (?1, 512, 'x', 1, 1, 0)",
                      {old_id});
    testing::write_text(thumbnail_path(w.lib->root, old_hash, 512), "webp");

    // The folder moves out and a link takes its place.
    const fs::path outside = w.dir / "outside" / c.linked;
    // Only the parent is made, because rename puts the folder itself in place.
    fs::create_directories(outside.parent_path());
    fs::rename(w.lib->root / c.linked, outside);
    fs::create_directory_symlink(outside, w.lib->root / c.linked);
    // Remembers what lies behind the link, to be checked after both runs.
    std::vector<fs::path> before;
    for (auto& e : fs::recursive_directory_iterator(w.dir / "outside"))
      if (e.is_regular_file()) before.push_back(e.path());
    // Without this, a case with no files outside would pass without testing anything.
    ASSERT_FALSE(before.empty()) << c.what;

    // A folder that leads out of the library does not fail the run, whichever folder it is.
    EXPECT_TRUE(run_maintenance(1, *w.lib)) << c.what;
    auto reaped = reaper_run_if_due(ten, *w.lib);
    // The photo itself is treated more strictly than what is derived from it. If the original
    // cannot be removed the whole purge fails and the row stays, so the photo is not lost from the
    // catalog, whereas unreachable thumbnails do not stop the reaper.
    if (c.linked == "photos") {
      // The original cannot be removed from the library: nothing is forgotten.
      ASSERT_FALSE(reaped) << c.what;
      EXPECT_NE(reaped.error().find("path leaves the library root"), std::string::npos) << reaped.error();
      EXPECT_EQ(testing::query_int(*w.lib->pool, "SELECT COUNT(*) FROM assets WHERE id = ?1", {old_id}), 1);
    } else {
      EXPECT_TRUE(reaped) << c.what << ": " << reaped.error();
    }
    for (const auto& file : before) EXPECT_TRUE(fs::exists(file)) << c.what << ": " << file;
  }
}

TEST(Maintenance, FileNames) {
  // A content hash is written as exactly 64 hex digits. The cases below use 63 digits, or add a
  // byte that is not a hex digit, and both must be refused.
  const std::string hex(64, 'a');
  const std::string face = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  EXPECT_TRUE(parse_mask_name("/m/aa/" + hex + ".subject.png"));
  EXPECT_FALSE(parse_mask_name("/m/aa/" + hex + ".png"));
  EXPECT_FALSE(parse_mask_name("/m/aa/" + hex.substr(1) + ".subject.png"));
  EXPECT_FALSE(parse_mask_name("/m/aa/" + hex + "\xff.subject.png"));
  // A crop name holds the asset's hash and the face id, separated by a dot. Both parts are needed
  // to decide whether the crop is an orphan.
  auto crop = parse_face_crop_name("/f/aa/" + hex + "." + face + ".webp");
  ASSERT_TRUE(crop);
  EXPECT_EQ(crop->second.to_string(), face);
  EXPECT_FALSE(parse_face_crop_name("/f/aa/" + hex + ".webp"));
  EXPECT_FALSE(parse_face_crop_name("/f/aa/" + hex + "." + face + ".png"));
  EXPECT_FALSE(parse_face_crop_name("/f/aa/" + hex + ".x" + face + ".webp"));

  EXPECT_TRUE(stack_uses_subject_mask(kMasked));
  EXPECT_TRUE(stack_uses_subject_mask(editor::EditStack{{editor::Adjust{}, editor::BackgroundRemoval{}}}.to_json()));
  // An unknown operation counts as using the mask, and so does text that cannot be parsed. A wrong
  // yes only keeps a file too long, while a wrong no would delete one still needed.
  EXPECT_TRUE(stack_uses_subject_mask(R"({"ops":[{"type":"sharpen"}]})"));
  EXPECT_TRUE(stack_uses_subject_mask("{not json"));
  EXPECT_FALSE(stack_uses_subject_mask(R"({"ops":[]})"));
  EXPECT_FALSE(stack_uses_subject_mask(kAdjustOnly));
}

TEST(TrashReaper, ThirtyDayBoundaryAndDaily) {
  World w;
  const std::int64_t ten = 1'750'000'000'000;  // "10:00"
  // Photos deleted before this moment are purged and one deleted exactly at it is kept. The three
  // assets lie one millisecond before it, exactly on it, and not in the trash at all.
  const std::int64_t cutoff = ten - kTrashRetentionMs;
  auto [old_id, old_hash] = w.add_asset(cutoff - 1);
  auto [edge_id, edge_hash] = w.add_asset(cutoff);
  auto [live_id, live_hash] = w.add_asset();
  const std::string old_path = "photos/" + old_hash.to_hex().substr(0, 8) + ".jpg";
  testing::exec_sql(*w.lib->pool, "INSERT INTO thumbs (asset_id, size, path, width, height, generated_at) VALUES (?1, 512, 'x', 1, 1, 0)",
                    {old_id});
  testing::write_text(thumbnail_path(w.lib->root, old_hash, 512), "webp");

  auto first = reaper_run_if_due(ten, *w.lib);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, std::optional<std::uint64_t>(1));
  EXPECT_EQ(testing::query_int(*w.lib->pool, "SELECT COUNT(*) FROM assets WHERE id = ?1", {old_id}), 0);
  EXPECT_EQ(testing::query_int(*w.lib->pool, "SELECT COUNT(*) FROM thumbs WHERE asset_id = ?1", {old_id}), 0);
  // The photo on the boundary and the live one remain.
  EXPECT_EQ(testing::query_int(*w.lib->pool, "SELECT COUNT(*) FROM assets"), 2);
  EXPECT_FALSE(fs::exists(w.lib->root / old_path));
  EXPECT_FALSE(fs::exists(thumbnail_path(w.lib->root, old_hash, 512)));
  EXPECT_EQ(w.lib->device_settings.get("reaper.last_run_unix_ms"), json::Value(ten));
  // Other devices learn of the removal through the op log.
  EXPECT_EQ(testing::query_int(*w.lib->pool,
                               "SELECT COUNT(*) FROM sync_outbox WHERE op_json LIKE '%file_removed%' "
                               "AND op_json LIKE ?1",
                               {"%" + old_path + "%"}),
            1);

  // Ten hours after the last run is too early, so the empty optional means that nothing was
  // attempted, which differs from a run that purged 0.
  EXPECT_EQ(*reaper_run_if_due(ten + 10 * 3'600'000, *w.lib), std::nullopt);  // 20:00
  // The cutoff moves forward by the same interval, so the photo that lay exactly on it is now
  // older and goes. The live photo has no deletion time and stays.
  auto next_day = reaper_run_if_due(ten + kReaperIntervalMs, *w.lib);
  ASSERT_TRUE(next_day);
  EXPECT_EQ(*next_day, std::optional<std::uint64_t>(1));  // the edge case is now past 30 days
  EXPECT_EQ(w.lib->device_settings.get("reaper.last_run_unix_ms"), json::Value(ten + kReaperIntervalMs));
}

TEST(TrashReaper, UnansweringFolderPostpones) {
  World w;
  // Deleted at time 1, so it is far past retention and only the unanswering folder can save it.
  w.add_asset(1);
  // The root is still there but its hidden folder is not, which is enough for the library not to
  // answer.
  fs::rename(hidden_dir(w.lib->root), w.lib->root / "away");
  auto reply = reaper_run_if_due(1'750'000'000'000, *w.lib);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, std::nullopt);
  // With no run recorded, the next call tries again at once instead of waiting out the interval.
  EXPECT_FALSE(w.lib->device_settings.get("reaper.last_run_unix_ms"));
  EXPECT_EQ(testing::query_int(*w.lib->pool, "SELECT COUNT(*) FROM assets"), 1);
  // The probe only answers; the share poll records the link state.
  EXPECT_EQ(w.lib->sync.link.lock()->link, library::share_link::Link::Online);
}

}  // namespace
}  // namespace vornelic::library::maintenance
