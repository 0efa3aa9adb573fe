// Decoding an asset for the actions, and exporting assets into a folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/editor/edit_stack.h"
#include "core/library/library.h"
#include "core/query/asset_export.h"
#include "core/query/asset_image.h"
#include "core/query/asset_reveal.h"
#include "core/util/atomic_file.h"
#include "core/util/unique_fd.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/hostile_paths.h"
#include "tests/support/library_world.h"
#include "tests/support/read_only.h"
#include "tests/support/sized_images.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tmpfs.h"

namespace vornelic::query {
namespace {

namespace fs = std::filesystem;

// A library whose catalog rows are added apart from their files, so a row can name a file that is
// missing or that other rows name too.
struct World : testing::LibraryWorld {
  // Numbers the text each row's hash is made from (x0, x1, ...), so rows naming the same file
  // still have different hashes.
  int next = 0;
  // An asset row for the library file `rel`.
  Uuid add(const std::string& rel, std::string kind = "photo", std::optional<std::int64_t> orientation = {},
           std::string filename = {}) {
    const Uuid id = Uuid::new_v4();
    // Without a name of its own the asset takes the last part of its path; a test passes one to
    // make the catalog's name differ from the name on disk.
    if (filename.empty()) filename = fs::path(rel).filename().string();
    testing::insert_asset(*lib->pool, {.id = id.to_string(), .kind = kind, .original_path = rel,
                                       .hash = hash::ContentHash::of_bytes("x" + std::to_string(next++)),
                                       .filename = filename, .orientation = orientation});
    return id;
  }
};

TEST(AssetDecoding, SizesOrientationAndErrors) {
  World w;
  testing::make_sized_image(w.lib->root / "wide.jpg", 600, 400);
  testing::make_sized_image(w.lib->root / "tall.jpg", 400, 600);
  testing::make_sized_image(w.lib->root / "flat.png", 600, 400);
  testing::write_text(w.lib->root / "noise.xyz", "not an image at all");
  const Uuid wide = w.add("wide.jpg"), tall = w.add("tall.jpg"), png = w.add("flat.png");
  // Both rows name the same file as wide, so any difference in the decoded size comes from the
  // orientation in the row.
  const Uuid turned = w.add("wide.jpg", "photo", 6), odd = w.add("wide.jpg", "photo", 9);
  // clip.mp4 is never written: a video is refused by its kind, before a missing file could be
  // noticed.
  const Uuid video = w.add("clip.mp4", "video"), missing = w.add("gone.jpg"), noise = w.add("noise.xyz");

  struct Case {
    const char* what;
    Uuid id;
    std::uint32_t max_edge;  // 0: full size
    std::uint32_t width, height;
  };
  // A JPEG is decoded at a reduced scale as long as its shorter side still reaches max_edge. For
  // 600x400 and an edge of 150, 1/4 would give 150x100 and 100 is too small, so 1/2 is used; for
  // an edge of 50, 1/8 gives 75x50, which just suffices. The result can thus be larger than
  // max_edge, and a PNG comes at full size, so a caller that needs an exact size must still scale.
  const Case cases[] = {
      {"full size", wide, 0, 600, 400},
      {"orientation 6 swaps the sides", turned, 0, 400, 600},
      {"an unknown orientation leaves it", odd, 0, 600, 400},
      {"JPEG at 1/2", wide, 150, 300, 200},
      {"JPEG at 1/8 already reaches the edge", wide, 50, 75, 50},
      {"JPEG above its size stays full", wide, 5000, 600, 400},
      {"portrait JPEG", tall, 150, 200, 300},
      {"orientation after the scaled decode", turned, 150, 200, 300},
      {"PNG is never scaled", png, 150, 600, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto image = c.max_edge ? asset_image::decode_asset_rgba_max_edge(*w.lib, c.id.to_string(), c.max_edge)
                            : asset_image::decode_asset_rgba(*w.lib, c.id.to_string());
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
    // Four bytes a pixel with no padding between rows. The width is widened first so the product
    // is not computed in 32 bits.
    EXPECT_EQ(image->pixels.size(), std::size_t{c.width} * c.height * 4);
  }

  // Only the start of each message is compared, as what follows can be text from the system or the
  // decoder.
  struct Bad {
    Uuid id;
    std::string starts;
  };
  const Uuid unknown = Uuid::new_v4();
  const Bad bad[] = {
      {video, "cannot decode a video as an image"},
      {missing, "reading " + (w.lib->root / "gone.jpg").string() + ": "},
      {noise, "decoder unavailable: no decoder recognizes"},
      {unknown, "asset " + unknown.to_string() + " not found"},
  };
  for (const auto& b : bad) {
    auto image = asset_image::decode_asset_rgba(*w.lib, b.id.to_string());
    ASSERT_FALSE(image) << b.starts;
    EXPECT_TRUE(image.error().starts_with(b.starts)) << image.error();
  }
}

TEST(AssetExport, CopiesOriginalsUnderFreeNamesAndReportsEachFailure) {
  World w;
  testing::write_text(w.lib->root / "2024/a.jpg", "photo bytes");
  testing::write_text(w.lib->root / "2024/clip.mp4", "video bytes");
  testing::write_text(w.lib->root / "2024/README", "no extension");
  ::chmod((w.lib->root / "2024/a.jpg").c_str(), 0640);
  const Uuid photo = w.add("2024/a.jpg"), video = w.add("2024/clip.mp4", "video"), bare = w.add("2024/README");
  // A catalog name that tries to leave the folder lands inside it as a plain name.
  const Uuid sneaky = w.add("2024/a.jpg", "photo", {}, "../../escaped.jpg");
  const Uuid missing = w.add("2024/gone.jpg"), unknown = Uuid::new_v4();
  const Uuid edited = w.add("2024/a.jpg");
  // A stored edit makes the export render the asset instead of copying its file; this one is used
  // further down, on bytes that cannot be decoded.
  testing::exec_sql(*w.lib->pool,
                    "INSERT INTO edits (asset_id, version, stack_json, updated_at) VALUES (?1, 1, ?2, 0)",
                    {edited.to_string(), editor::EditStack{{editor::Adjust{.exposure = 0.5f}}}.to_json()});

  const fs::path out = w.dir / "out";
  fs::create_directories(out);
  // The name a.jpg is taken before the export begins, so the first copy of the photo has to go
  // elsewhere and must leave this text alone.
  testing::write_text(out / "a.jpg", "already here");

  // An id listed twice is exported twice. Of the eight entries photo and bare give two files each,
  // video and sneaky one each, which makes 6; missing and unknown fail without stopping the two
  // entries after them.
  auto first = asset_export::export_assets(*w.lib, {photo, video, bare, sneaky, missing, unknown, photo, bare}, out);
  EXPECT_EQ(first.exported, 6u);
  ASSERT_EQ(first.failed.size(), 2u);
  // Failures are listed in the order the ids were given.
  EXPECT_EQ(first.failed[0].id, missing);
  EXPECT_TRUE(first.failed[0].error.starts_with("copying " + (w.lib->root / "2024/gone.jpg").string() + " to " +
                                                (out / "gone.jpg").string() + ": "))
      << first.failed[0].error;
  EXPECT_EQ(first.failed[1].error, "asset " + unknown.to_string() + " not found");
  EXPECT_EQ(testing::read_text(out / "a.jpg"), "already here");
  // The number goes before the extension, and at the end of a name that has none, as in README
  // (1).
  EXPECT_EQ(testing::read_text(out / "a (1).jpg"), "photo bytes");
  EXPECT_EQ(testing::read_text(out / "a (2).jpg"), "photo bytes");
  EXPECT_EQ(testing::read_text(out / "clip.mp4"), "video bytes");
  EXPECT_EQ(testing::read_text(out / "README"), "no extension");
  EXPECT_EQ(testing::read_text(out / "README (1)"), "no extension");
  EXPECT_EQ(testing::read_text(out / "escaped.jpg"), "photo bytes");
  EXPECT_FALSE(fs::exists(w.dir / "escaped.jpg"));
  struct stat st {};
  ASSERT_EQ(::stat((out / "a (1).jpg").c_str(), &st), 0);
  // The copy takes over the original's permission bits; the mask cuts off the file type that
  // st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // An edited "photo" is rendered: these bytes are no image.
  auto again = asset_export::export_assets(*w.lib, {edited}, out);
  ASSERT_EQ(again.failed.size(), 1u);
  EXPECT_TRUE(again.failed[0].error.starts_with("decode failed for source: ")) << again.failed[0].error;

  // No temporary file is ever left behind, and nothing else was written.
  std::vector<std::string> names;
  // A directory is listed in no fixed order, and hidden files are included, so a leftover
  // temporary would show up here. After sorting, "a (1).jpg" stands before "a.jpg" because a blank
  // sorts below a dot.
  for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"README", "README (1)", "a (1).jpg", "a (2).jpg", "a.jpg", "clip.mp4",
                                             "escaped.jpg"}));

  // Nothing to export is a plain success with empty counts.
  auto none = asset_export::export_assets(*w.lib, {}, out);
  EXPECT_EQ(none.exported, 0u);
  EXPECT_TRUE(none.failed.empty());
}

// An edited photo is written rendered with its edits, no longer refused as
// needing the editor: JPEG at quality 92 under its own (free) name, PNG for a
// PNG original, upright by its orientation; a cut-out without its mask fails
// alone with the mask's text.
TEST(AssetExport, EditedPhotosAreRendered) {
  World w;
  testing::make_sized_image(w.lib->root / "wide.jpg", 60, 40);
  testing::make_sized_image(w.lib->root / "flat.png", 30, 20);
  // jpeg and cut share one original, and each has its own edits: these belong to the asset, not to
  // the file.
  const Uuid jpeg = w.add("wide.jpg", "photo", 6), png = w.add("flat.png"), cut = w.add("wide.jpg");
  auto edit = [&](const Uuid& id, const editor::EditStack& stack) {
    testing::exec_sql(*w.lib->pool, "INSERT INTO edits (asset_id, version, stack_json, updated_at) VALUES (?1, 1, ?2, 0)",
                      {id.to_string(), stack.to_json()});
  };
  edit(jpeg, editor::EditStack{{editor::Adjust{.exposure = 1.0f}}});
  // The crop shows in the size of the result: 10x5 out of 30x20.
  edit(png, editor::EditStack{{editor::CropRotate{0, 0, 10, 5, 0}}});
  // No mask is stored for this asset anywhere in the test, which is what makes its render fail.
  edit(cut, editor::EditStack{{editor::BackgroundRemoval{}}});
  const fs::path out = w.dir / "out";
  fs::create_directories(out);
  testing::write_text(out / "wide.jpg", "already here");
  auto summary = asset_export::export_assets(*w.lib, {jpeg, png, cut}, out);
  EXPECT_EQ(summary.exported, 2u);
  ASSERT_EQ(summary.failed.size(), 1u);
  EXPECT_EQ(summary.failed[0].id, cut);
  EXPECT_EQ(summary.failed[0].error,
            "the subject mask for this edit is missing — open the photo in the editor and run Select Subject again");
  // An outside program reads the written files, so the check does not lean on the library's own
  // decoder. Orientation 6 turns 60x40 into 40x60, and the (1) comes from the wide.jpg already
  // there: a rendered photo looks for a free name just as a copy does.
  EXPECT_EQ(testing::run_capture({"identify", "-format", "%m %w %h %Q", (out / "wide (1).jpg").string()}), "JPEG 40 60 92");
  EXPECT_EQ(testing::run_capture({"identify", "-format", "%m %w %h", (out / "flat.png").string()}), "PNG 10 5");
  EXPECT_EQ(testing::read_text(out / "wide.jpg"), "already here");
  // The failed cut-out leaves no file behind, under this name either.
  EXPECT_FALSE(fs::exists(out / "wide.png"));
}

// A cancel sent while an export of many assets runs stops it at once: the
// asset being copied leaves no file (not even its hidden temporary), the rest
// is not started.
TEST(AssetExport, ACancelStopsTheExportAndLeavesNoPartialFile) {
  World w;
  std::vector<Uuid> ids;
  for (int i = 0; i < 50; ++i) {
    const std::string rel = "p" + std::to_string(i) + ".jpg";
    testing::write_text(w.lib->root / rel, std::string(1 << 16, static_cast<char>('a' + i % 26)));
    ids.push_back(w.add(rel));
  }
  const fs::path out = w.dir / "out";
  fs::create_directories(out);
  auto cancel = compute::make_cancel_flag();
  int temporaries = 0;
  // Set while the third asset's temporary is being made: its copy has not begun.
  util::atomic_file::ScopedStepHook hook([&](util::atomic_file::Step step, int, const std::string&) -> std::optional<IoError> {
    if (step == util::atomic_file::Step::lock && ++temporaries == 3) cancel->store(true);
    return std::nullopt;
  });
  auto summary = asset_export::export_assets(*w.lib, ids, out, &cancel);
  // The interrupted asset is neither exported nor failed. Two of fifty are done, and the cancelled
  // mark is the only sign that the other 48 are missing.
  EXPECT_TRUE(summary.cancelled);
  EXPECT_EQ(summary.exported, 2u);
  EXPECT_TRUE(summary.failed.empty());
  std::vector<std::string> names;
  // The listing includes hidden files, so a temporary of p2 left behind would make the comparison
  // fail.
  for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"p0.jpg", "p1.jpg"}));
}

// A killed export left its hidden temporary in the folder; the next export
// there removes it, but not one another export still writes (locked), nor
// anything not named as an export's temporary.
TEST(AssetExport, TheNextExportRemovesWhatAKilledOneLeft) {
  World w;
  testing::write_text(w.lib->root / "a.jpg", "a");
  const fs::path out = w.dir / "out";
  const std::string uuid = "0d7c6c2e-5d8b-4b8e-9a35-0f4c1f0e8a11";
  // A temporary is named with a dot, the target's name, ".tmp-" and a UUID. Each kept name but the
  // last breaks one part of that: no leading dot, no target name, no UUID, or nothing of the
  // pattern at all. The last fits it fully and is spared only because of its lock.
  const std::vector<std::string> left = {".b.jpg.tmp-" + uuid, ".c.png.tmp-" + uuid};
  const std::vector<std::string> kept = {"b.jpg.tmp-" + uuid, ".tmp-" + uuid, ".b.jpg.tmp-notauuid", "d.jpg",
                                         ".e.jpg.tmp-1d7c6c2e-5d8b-4b8e-9a35-0f4c1f0e8a11"};
  for (const auto& name : left) testing::write_text(out / name, "partial");
  for (const auto& name : kept) testing::write_text(out / name, "other");
  util::UniqueFd held(::open((out / kept.back()).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  // A flock belongs to the open file, not to the process, so this lock also holds against the
  // export's own open of the same file. The descriptor has to stay open until the export has run,
  // as closing it would release the lock.
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  ASSERT_EQ(asset_export::export_assets(*w.lib, {w.add("a.jpg")}, out).exported, 1u);
  for (const auto& name : left) EXPECT_FALSE(fs::exists(out / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(out / name)) << name;
  EXPECT_TRUE(fs::exists(out / "a.jpg"));
}

TEST(AssetExport, TheCopyKeepsTheOriginalsTimes) {
  World w;
  testing::write_text(w.lib->root / "2019/old.jpg", "taken in 2019");
  // 2019-07-10 and 2019-07-11, with nanoseconds.
  const timespec times[2] = {{1'562'716'800, 123'456'789}, {1'562'803'200, 987'654'321}};
  // Set after the file is written, because writing changes the modification time.
  ASSERT_EQ(::utimensat(AT_FDCWD, (w.lib->root / "2019/old.jpg").c_str(), times, 0), 0);
  const fs::path out = w.dir / "out";
  fs::create_directories(out);
  auto exported = asset_export::export_assets(*w.lib, {w.add("2019/old.jpg")}, out);
  ASSERT_EQ(exported.exported, 1u);
  struct stat st {};
  // Taken before the content is read below, as reading a file can move its access time. The export
  // reads the original too, so the time expected here is the one from before that read.
  ASSERT_EQ(::stat((out / "old.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, times[1].tv_nsec);
  EXPECT_EQ(st.st_atim.tv_sec, times[0].tv_sec);
  EXPECT_EQ(st.st_atim.tv_nsec, times[0].tv_nsec);
  EXPECT_EQ(testing::read_text(out / "old.jpg"), "taken in 2019");
}

// Export, reveal and decode take the original as the library holds it: what a
// peer planted at the path is refused, the photo outside is never copied,
// decoded or shown, and the export folder gets nothing.
TEST(AssetActions, PlantedOriginalsAreRefused) {
  World w;
  const fs::path root = w.lib->root;
  // The photo lies outside the library and is a real image, so a decode or copy that followed a
  // planted path would succeed and be noticed.
  testing::make_sized_image(w.dir / "photo.jpg", 40, 30);
  const auto hostile =
      testing::plant_hostile_paths(root, w.dir / "outside", "2023/evil", ".jpg", testing::read_text(w.dir / "photo.jpg"));
  const fs::path out = w.dir / "out";
  fs::create_directories(out);
  for (const auto& h : hostile) {
    SCOPED_TRACE(h.what);
    const Uuid id = w.add(h.relative);
    // Each planted path brings the error it must be refused with. The three actions report the
    // same refusal in their own words: export and reveal use its io part, decode the whole text.
    const util::OriginalError refusal = h.refusal();

    auto exported = asset_export::export_assets(*w.lib, {id}, out);
    EXPECT_EQ(exported.exported, 0u);
    ASSERT_EQ(exported.failed.size(), 1u);
    EXPECT_EQ(exported.failed[0].error, "copying " + (root / h.relative).string() + " to " +
                                            (out / fs::path(h.relative).filename()).string() +
                                            ": " + refusal.io().display());
    auto shown = asset_reveal::reveal_target(*w.lib, id);
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), refusal.io().display());
    auto decoded = asset_image::decode_asset_rgba(*w.lib, id.to_string());
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), "reading " + (root / h.relative).string() + ": " + refusal.display());
  }
  // Checked after all the paths, so a file left by any of them counts.
  EXPECT_TRUE(fs::is_empty(out));

  // An ordinary file is accepted by the same call, which shows that the refusals come from what
  // was planted.
  testing::write_text(root / "2023/fine.jpg", "fine");
  auto target = asset_reveal::reveal_target(*w.lib, w.add("2023/fine.jpg"));
  ASSERT_TRUE(target) << target.error();
  // The root comes back with its symbolic links resolved, so the expected path is resolved too;
  // otherwise a linked temporary folder would make equal paths differ.
  EXPECT_EQ(*target, fs::canonical(root) / "2023/fine.jpg");
  const Uuid unknown = Uuid::new_v4();
  EXPECT_EQ(asset_reveal::reveal_target(*w.lib, unknown).error(), "asset " + unknown.to_string() + " not found");
}

TEST(AssetExport, FolderMissingReadOnlyOrFull) {
  World w;
  testing::write_text(w.lib->root / "big.jpg", std::string(256 * 1024, 'x'));
  testing::write_text(w.lib->root / "small.jpg", "small");
  const Uuid big = w.add("big.jpg"), small = w.add("small.jpg");

  // The export does not create its target folder. Each asset fails on its own with the system's
  // text, and the folder still does not exist afterwards.
  auto missing = asset_export::export_assets(*w.lib, {small, big}, w.dir / "nowhere");
  EXPECT_EQ(missing.exported, 0u);
  ASSERT_EQ(missing.failed.size(), 2u);
  EXPECT_NE(missing.failed[0].error.find("No such file or directory"), std::string::npos) << missing.failed[0].error;
  EXPECT_FALSE(fs::exists(w.dir / "nowhere"));

  const fs::path locked = w.dir / "locked";
  fs::create_directories(locked);
  {
    testing::ScopedReadOnly read_only(locked);
    auto refused = asset_export::export_assets(*w.lib, {small}, locked);
    ASSERT_EQ(refused.failed.size(), 1u);
    EXPECT_NE(refused.failed[0].error.find("Permission denied"), std::string::npos) << refused.failed[0].error;
  }
  EXPECT_TRUE(fs::is_empty(locked));

  // The volume holds 64 KiB, so the 256 KiB original cannot fit while the five bytes of small do.
  // This part comes last because mounting may not be possible, and a skip here still leaves the
  // checks above done.
  testing::ScopedTmpfs full(w.dir / "full", 64 * 1024);
  if (!full.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  auto partly = asset_export::export_assets(*w.lib, {small, big}, full.path());
  EXPECT_EQ(partly.exported, 1u);
  ASSERT_EQ(partly.failed.size(), 1u);
  // The full disk is reported for the asset that hit it, and the one already written keeps its
  // place in the count.
  EXPECT_EQ(partly.failed[0].id, big);
  EXPECT_NE(partly.failed[0].error.find("No space left on device"), std::string::npos) << partly.failed[0].error;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(full.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"small.jpg"}) << "a failed export leaves no partial file";
}

}  // namespace
}  // namespace vornelic::query
