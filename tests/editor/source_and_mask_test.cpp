/*
 * Checks where the editor gets its two inputs: the photo, decoded and fitted to a maximum edge,
 * and the subject mask that belongs to an edit stack. Each test creates a temporary library, adds
 * asset rows and puts image or mask files beside them, sometimes damaged or left out on purpose.
 * The query functions are then called with an asset id, and their sizes, bytes or error texts are
 * compared. Rows and files are created separately, which is how a test gets a row without a file.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "core/editor/encode.h"
#include "core/editor/mask_file.h"
#include "core/editor/preview.h"
#include "core/query/editor_source.h"
#include "core/query/subject_mask.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/library_world.h"

namespace vornelic::editor {
namespace {

namespace fs = std::filesystem;

struct World : testing::LibraryWorld {
  // Numbers the assets in the order they are added, so the first add gets hash_of(0). Tests that
  // locate a mask file by its hash depend on that order.
  int next = 0;
  // Only the database row is inserted; the file at the library-relative path is up to the caller.
  Uuid add(const std::string& rel, std::string kind = "photo", std::optional<std::int64_t> orientation = {}) {
    const Uuid id = Uuid::new_v4();
    testing::insert_asset(*lib->pool, {.id = id.to_string(), .kind = kind, .original_path = rel,
                                       .hash = hash_of(next++), .filename = fs::path(rel).filename().string(),
                                       .orientation = orientation});
    return id;
  }
  static hash::ContentHash hash_of(int n) { return hash::ContentHash::of_bytes("asset " + std::to_string(n)); }
};

void write_png(const fs::path& path, std::uint32_t w, std::uint32_t h) {
  auto png = encode::png(util::RgbaImage{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 90)});
  // A fatal check in a helper leaves only the helper; the calling test goes on.
  ASSERT_TRUE(png);
  testing::write_text(path, *png);
}

TEST(PreviewSource, SizesFollowTheEdge) {
  World w;
  testing::TempDir tmp;
  testing::gradient_jpeg(tmp, "big.jpg", 2000, 1500);
  fs::copy_file(tmp / "big.jpg", w.lib->root / "big.jpg");
  write_png(w.lib->root / "row.png", 1000, 1);
  write_png(w.lib->root / "column.png", 1, 1000);
  write_png(w.lib->root / "narrow.png", 10, 2000);
  write_png(w.lib->root / "small.png", 30, 20);
  write_png(w.lib->root / "widest.png", 65535, 3);
  const Uuid big = w.add("big.jpg"), turned = w.add("big.jpg", "photo", 6), row = w.add("row.png"),
             column = w.add("column.png"), narrow = w.add("narrow.png"), small = w.add("small.png"),
             widest = w.add("widest.png");
  struct Case {
    const char* what;
    Uuid id;
    std::uint32_t edge, width, height;
  };
  // The shorter side is rounded down but kept at 1 or more: 10 * 100 / 2000 = 0.5 becomes 1, and 3
  // * 65534 / 65535 = 2.99995 becomes 2. For an edge of 500, half size gives 1000 x 750 and both
  // sides still suffice. The orientation comes from the row, so one file serves both upright and
  // turned, and 6 swaps the fitted 800 x 600.
  const Case cases[] = {
      // 1500 halves to 750, short of 800: decoded in full.
      {"decoded in full, then resized", big, 800, 800, 600},
      {"decoded at 1/2, then resized", big, 500, 500, 375},
      {"turned after the resize", turned, 800, 600, 800},
      {"a row", row, 10, 10, 1},
      {"a column", column, 10, 1, 10},
      {"the narrow side never drops to 0", narrow, 100, 1, 100},
      {"never enlarged", small, 1000, 30, 20},
      {"the widest photo at the largest edge", widest, 4294967295u, 65535, 3},
      {"the widest photo fitted", widest, 65534, 65534, 2},
  };
  for (const auto& c : cases) {
    auto image = query::editor_source::editor_source_rgba(*w.lib, c.id.to_string(), c.edge);
    ASSERT_TRUE(image) << c.what << ": " << image.error();
    EXPECT_EQ(image->width, c.width) << c.what;
    EXPECT_EQ(image->height, c.height) << c.what;
  }
  auto body = preview::reply_body(util::RgbaImage{258, 3, std::vector<std::uint8_t>(258 * 3 * 4, 7)});
  ASSERT_EQ(body.size(), 8u + 258 * 3 * 4);
  // The header is width then height, four bytes each, lowest byte first. 258 is 0x0102, so its two
  // non-zero bytes reveal the order. The explicit length 8 keeps the zero bytes in the string.
  EXPECT_EQ(body.substr(0, 8), std::string("\x02\x01\x00\x00\x03\x00\x00\x00", 8));
}

TEST(PreviewSource, ErrorsComeInTheirOrder) {
  World w;
  write_png(w.lib->root / "small.png", 30, 20);
  // The opening bytes are those of a JPEG, so the file gets as far as the decoder and fails there.
  testing::write_text(w.lib->root / "noise.jpg", "\xFF\xD8\xFF but nothing more");
  const Uuid small = w.add("small.png"), video = w.add("clip.mp4", "video"), gone = w.add("gone.jpg"),
             noise = w.add("noise.jpg");
  const std::string unknown = Uuid::new_v4().to_string();
  struct Case {
    const char* what;
    std::string id;
    std::uint32_t edge;
    std::string prefix;
  };
  // The edge is checked last: with an edge of 0 the video, the vanished file and the damaged file
  // still report their own errors, and only a photo that decodes gets the message about the edge.
  const Case cases[] = {
      {"no such asset", unknown, 100, "asset " + unknown + " not found"},
      {"a video, whatever the edge", video.to_string(), 0, "cannot decode a video as an image"},
      {"a photo that disappeared", gone.to_string(), 0, "reading " + (w.lib->root / "gone.jpg").string() + ": "},
      {"a damaged JPEG", noise.to_string(), 0, "decode failed: "},
      {"an edge of 0", small.to_string(), 0, "the editor preview needs a max edge of at least 1 px"},
  };
  for (const auto& c : cases) {
    auto image = query::editor_source::editor_source_rgba(*w.lib, c.id, c.edge);
    ASSERT_FALSE(image) << c.what;
    // Only the start is compared, because what follows can carry detail from the system or the
    // decoder.
    EXPECT_EQ(image.error().substr(0, c.prefix.size()), c.prefix) << c.what << ": " << image.error();
  }
}

TEST(SubjectMaskLoading, StoredMissingDamagedAndMade) {
  World w;
  // The order fixes the hashes used below: stored 0, absent 1, damaged 2, truncated 3.
  const Uuid stored = w.add("a.jpg"), absent = w.add("b.jpg"), damaged = w.add("c.jpg"), truncated = w.add("d.jpg");
  const SubjectMask mask{3, 2, {0, 50, 100, 150, 200, 255}};
  ASSERT_TRUE(mask_file::write(w.lib->root, World::hash_of(0), mask));
  // Written once: a second write of the same content is no failure.
  ASSERT_TRUE(mask_file::write(w.lib->root, World::hash_of(0), mask));
  EXPECT_TRUE(fs::exists(w.lib->root / mask_file::relative_path(World::hash_of(0))));
  // The bytes are written directly, not through mask_file::write, so the folder has to exist
  // first.
  fs::create_directories((w.lib->root / mask_file::relative_path(World::hash_of(2))).parent_path());
  testing::write_text(w.lib->root / mask_file::relative_path(World::hash_of(2)), "not a png");
  auto png = mask_file::encode(mask);
  ASSERT_TRUE(png);
  fs::create_directories((w.lib->root / mask_file::relative_path(World::hash_of(3))).parent_path());
  // Half of a real PNG still begins correctly, so it fails later in decoding than plain text does.
  testing::write_text(w.lib->root / mask_file::relative_path(World::hash_of(3)), png->substr(0, png->size() / 2));

  const EditStack plain{{Adjust{.exposure = 1}}}, masked{{BackgroundRemoval{}}};
  // A stack without mask-based ops succeeds with an empty optional, even for an asset that has no
  // mask file.
  auto none = query::subject_mask::load_mask_for_stack(*w.lib, plain, absent);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto got = query::subject_mask::load_mask_for_stack(*w.lib, masked, stored);
  // The outer check is for an error, the inner one for a mask being present.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->pixels, mask.pixels);
  EXPECT_EQ((*got)->width, 3u);
  // A missing file, both kinds of damage and an unknown asset give one and the same error.
  for (const Uuid& id : {absent, damaged, truncated, Uuid::new_v4()}) {
    auto r = query::subject_mask::load_mask_for_stack(*w.lib, masked, id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), query::subject_mask::kMaskMissing);
  }
  // With the subject feature's maker registered, an absent file is made and a
  // damaged one is the maker's to replace.
  int made = 0;
  mask_file::set_mask_maker([&](library::Library&, const Uuid&, const hash::ContentHash&) -> Result<SubjectMask, std::string> {
    ++made;
    return SubjectMask{1, 1, {255}};
  });
  auto fresh = query::subject_mask::load_mask_for_stack(*w.lib, masked, absent);
  EXPECT_TRUE(fresh && *fresh);
  EXPECT_TRUE(query::subject_mask::load_mask_for_stack(*w.lib, masked, damaged));
  // One call for the absent mask and one for the damaged file, which must not be taken as a usable
  // mask.
  EXPECT_EQ(made, 2);
  // The maker refers to the local counter and is registered outside this test's objects, so it has
  // to be removed before the counter goes away. The checks since its registration are non-fatal,
  // so this line is reached even when one fails.
  mask_file::set_mask_maker({});
}

}  // namespace
}  // namespace vornelic::editor
