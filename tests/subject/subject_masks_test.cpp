/*
 * Checks how subject masks are made, stored and used, on a temporary library with a generated
 * model that finds a bright disc. Each request names an asset and passes a source that supplies
 * the segmenter; counting the calls to that source shows whether a stored mask was served or a new
 * one computed. The tests cover reuse, two requests at once, unusable stored files, the messages
 * of failures and the editor's route to the same masks. The last tests turn a mask into a
 * transparent cutout and save it under a free name.
 */
#include "core/subject/subject_masks.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/editor/encode.h"
#include "core/editor/mask_file.h"
#include "core/query/subject_mask.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/library_world.h"
#include "tests/support/ml_fixture.h"

namespace vornelic::subject {
namespace {

namespace fs = std::filesystem;
using editor::SubjectMask;

// A white ellipse on black with half-axes of 0.3 of each side, and the same alpha on every pixel,
// inside and out.
util::RgbaImage disc_photo(std::uint32_t w, std::uint32_t h, std::uint8_t alpha = 255) {
  util::RgbaImage img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 0)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const double u = (x + 0.5) / w - 0.5, v = (y + 0.5) / h - 0.5;
      std::uint8_t* p = img.pixels.data() + (std::size_t{y} * w + x) * 4;
      if (u * u + v * v < 0.09) std::fill_n(p, 3, std::uint8_t{255});
      p[3] = alpha;
    }
  return img;
}

// A library whose assets are numbered in the order they are added, starting at 0. The number
// decides the content hash and so the place of the mask file, which lets a test find or plant a
// mask before any is computed.
struct World : testing::LibraryWorld {
  int next = 0;
  // Counts calls to the source, refused ones included. It is atomic because two threads may ask at
  // the same time.
  std::atomic<int> loads = 0;
  // The generated disc segmenter, or the failure the test asks for.
  std::optional<mlrt::Error> refuse;

  Uuid add_photo(const std::string& rel, const util::RgbaImage& photo) {
    auto png = editor::encode::png(photo);
    EXPECT_TRUE(png);
    testing::write_text(lib->root / rel, *png);
    return add(rel);
  }
  // Inserts the catalogue row alone; the caller writes the file. The hash comes from the counter
  // and not from the file's bytes, so two identical photos still get separate masks.
  Uuid add(const std::string& rel, std::string kind = "photo") {
    const Uuid id = Uuid::new_v4();
    testing::insert_asset(*lib->pool, {.id = id.to_string(), .kind = kind, .original_path = rel,
                                       .hash = hash_of(next++), .filename = fs::path(rel).filename().string()});
    return id;
  }
  static hash::ContentHash hash_of(int n) { return hash::ContentHash::of_bytes("asset " + std::to_string(n)); }
  fs::path mask_file(int n) const { return lib->root / editor::mask_file::relative_path(hash_of(n)); }

  // The returned function keeps a pointer to this World and must not be called after it is gone.
  SegmenterSource source() {
    return [this]() -> Result<std::shared_ptr<const Segmenter>, mlrt::Error> {
      ++loads;
      if (refuse) return fail(*refuse);
      // Static, so all Worlds share one session and `loads` can grow without the model being
      // opened again.
      static const auto segmenter = std::make_shared<const Segmenter>(testing::test_session("subject", "red_disc"));
      return segmenter;
    };
  }
};

// Looks at two pixels, the centre and the top left corner. The size is compared first, so a
// smaller mask fails before it is indexed out of range.
bool is_disc(const SubjectMask& m) {
  return m.width == kMaskSide && m.height == kMaskSide && m.pixels[512 * kMaskSide + 512] == 255 && m.pixels[0] == 0;
}

TEST(SubjectMasks, ComputedOnceStoredAndServedWithoutTheModel) {
  World w;
  const Uuid id = w.add_photo("cat.png", disc_photo(900, 600));
  auto first = detect(*w.lib, id, w.source());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(is_disc(*first));
  EXPECT_EQ(w.loads, 1);
  // An 8-bit grey PNG of 1024 x 1024 at the content hash's place.
  const std::string png = testing::read_text(w.mask_file(0));
  // The header fields read below follow 8 bytes of signature, 4 of length, 4 of chunk type and 4
  // each of width and height, which puts the bit depth at offset 24 and the colour type at 25.
  ASSERT_GT(png.size(), 26u);
  EXPECT_EQ(static_cast<unsigned char>(png[24]), 8u);  // bit depth
  EXPECT_EQ(static_cast<unsigned char>(png[25]), 0u);  // grey
  // Afterwards the model is never asked, even when it is gone.
  w.refuse = mlrt::make_error(mlrt::ErrorKind::model_load_failed, std::string(kModelMissing));
  // The source would now fail, so success alone already shows that the stored mask was used; the
  // count confirms that it was not even asked.
  auto again = mask_for_editor(*w.lib, id, w.source());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->pixels, first->pixels);
  EXPECT_EQ(w.loads, 1);
  auto cut = cutout(*w.lib, id, w.source());
  ASSERT_TRUE(cut);
  EXPECT_EQ(w.loads, 1);
}

TEST(SubjectMasks, TwoRequestsForOneNewMaskComputeItOnce) {
  World w;
  const Uuid id = w.add_photo("cat.png", disc_photo(400, 300));
  // Both start as failures, so a thread that stored nothing would be noticed. Each thread writes
  // its own result, and they are read after the joins.
  Result<SubjectMask, SubjectError> a = fail(SubjectError{}), b = fail(SubjectError{});
  std::thread one([&] { a = detect(*w.lib, id, w.source()); });
  std::thread two([&] { b = detect(*w.lib, id, w.source()); });
  one.join();
  two.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->pixels, b->pixels);
  // Holds whether the requests overlap or run one after the other: the later one must take the
  // mask of the earlier.
  EXPECT_EQ(w.loads, 1);
}

// A stored file that does not decode as a mask is computed again and replaced
// (and then served), instead of failing every later request.
TEST(SubjectMasks, AStoredFileThatDoesNotDecodeIsReplaced) {
  World w;
  testing::TempDir elsewhere;
  // A valid mask, but 2 x 2: if the link below were followed and its target served, is_disc would
  // reject it by size.
  auto good = editor::mask_file::encode(SubjectMask{2, 2, {1, 2, 3, 4}});
  ASSERT_TRUE(good);
  testing::write_text(elsewhere / "mask.png", *good);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
  };
  // The truncated PNG loses its closing chunk of 12 bytes and 8 bytes before it. The FIFO has no
  // writer, so an ordinary blocking open for reading would hang the test.
  const Case cases[] = {
      {"not an image", [](const fs::path& p) { testing::write_text(p, "not a png"); }},
      {"a truncated PNG", [&](const fs::path& p) { testing::write_text(p, good->substr(0, good->size() - 20)); }},
      {"an empty file", [](const fs::path& p) { testing::write_text(p, ""); }},
      {"a link to a mask elsewhere", [&](const fs::path& p) { fs::create_symlink(elsewhere / "mask.png", p); }},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
  };
  for (const auto& c : cases) {
    // A new photo per case gives a new hash, so no case finds the mask of the one before. Adding
    // it has already advanced `next`, hence next - 1 below.
    const Uuid id = w.add_photo(std::string(c.what) + ".png", disc_photo(300, 300));
    const fs::path file = w.mask_file(w.next - 1);
    fs::create_directories(file.parent_path());
    c.plant(file);
    auto mask = mask_for_editor(*w.lib, id, w.source());
    ASSERT_TRUE(mask) << c.what << ": " << mask.error().message;
    EXPECT_TRUE(is_disc(*mask)) << c.what;
    // symlink_status looks at the entry itself; plain status would follow a link and report the
    // target as a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << c.what;
    auto stored = editor::mask_file::read(w.lib->root, World::hash_of(w.next - 1));
    ASSERT_TRUE(stored) << c.what << ": " << stored.error();
    EXPECT_EQ(stored->pixels, mask->pixels) << c.what;
  }
  // The link's target is untouched, and no temporary is left beside the masks.
  EXPECT_EQ(testing::read_text(elsewhere / "mask.png"), *good);
  for (const auto& e : fs::recursive_directory_iterator(w.lib->root / ".vornelic" / "masks"))
    EXPECT_EQ(e.path().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST(SubjectMasks, AMaskOfAnotherSizeIsServedAsItIs) {
  World w;
  const Uuid id = w.add_photo("a.png", disc_photo(50, 50));
  const fs::path file = w.mask_file(0);
  fs::create_directories(file.parent_path());
  // Another program's 512 x 512 RGB mask: read as grey, not resized.
  util::RgbaImage rgb{512, 512, std::vector<std::uint8_t>(512 * 512 * 4, 200)};
  // Every fourth byte is alpha, made opaque here. With red, green and blue all 200, the grey value
  // is 200 as well.
  for (std::size_t i = 3; i < rgb.pixels.size(); i += 4) rgb.pixels[i] = 255;
  auto png = editor::encode::png(rgb);
  ASSERT_TRUE(png);
  testing::write_text(file, *png);
  auto mask = mask_for_editor(*w.lib, id, w.source());
  ASSERT_TRUE(mask) << mask.error().message;
  EXPECT_EQ(mask->width, 512u);
  EXPECT_EQ(mask->pixels.size(), 512u * 512u);
  EXPECT_EQ(mask->pixels[1000], 200);
  // A stored mask that decodes is enough, whatever its size, so the segmenter is not requested.
  EXPECT_EQ(w.loads, 0);
}

TEST(SubjectMasks, FailuresKeepTheirCause) {
  World w;
  // The photo is asset 0, whose mask path is checked at the end; the video is asset 1.
  const Uuid photo = w.add_photo("a.png", disc_photo(40, 40));
  testing::TempDir tmp;
  const Uuid video = w.add("clip.mp4", "video");
  testing::write_text(w.lib->root / "clip.mp4", "not really a video");
  const std::string not_installed(kModelMissing);
  const std::string runtime_text = "the ONNX Runtime library (libonnxruntime.so) was not found";

  struct Case {
    const char* what;
    Uuid id;
    std::optional<mlrt::Error> refuse;
    // detect passes on the cause, while the editor's request answers kMaskMissing except when the
    // runtime is what failed. An empty detect_says stands for "asset <id> not found", built in the
    // loop from the case's id.
    std::string detect_says, editor_says;
  };
  // The video appears twice to fix the order: with no model the missing model is reported, and the
  // decoding error shows only once a segmenter is available.
  const Case cases[] = {
      {"no model", photo, mlrt::make_error(mlrt::ErrorKind::model_load_failed, not_installed), not_installed,
       std::string(kMaskMissing)},
      // A missing runtime is the runtime's message, never "run Select Subject again".
      {"no runtime", photo, mlrt::make_error(mlrt::ErrorKind::runtime_not_found, runtime_text), runtime_text,
       runtime_text},
      {"a video", video, std::nullopt, "cannot decode a video as an image", std::string(kMaskMissing)},
      {"a video without the model", video, mlrt::make_error(mlrt::ErrorKind::model_load_failed, not_installed),
       not_installed, std::string(kMaskMissing)},
      {"an unknown asset", Uuid::new_v4(), std::nullopt, "", std::string(kMaskMissing)},
  };
  for (const auto& c : cases) {
    w.refuse = c.refuse;
    auto detected = detect(*w.lib, c.id, w.source());
    ASSERT_FALSE(detected) << c.what;
    const std::string detect_says = c.detect_says.empty() ? "asset " + c.id.to_string() + " not found" : c.detect_says;
    EXPECT_EQ(detected.error().message, detect_says) << c.what;
    auto for_editor = mask_for_editor(*w.lib, c.id, w.source());
    ASSERT_FALSE(for_editor) << c.what;
    EXPECT_EQ(for_editor.error().message, c.editor_says) << c.what;
    // A cutout needs the mask too, so it must fail in each case; its wording is left open.
    auto cut = cutout(*w.lib, c.id, w.source());
    ASSERT_FALSE(cut) << c.what;
  }
  // Nothing was written for a failed detection.
  EXPECT_FALSE(fs::exists(w.mask_file(0)));
}

// The editor's exports of mask-based edits get the real mask through the maker.
TEST(SubjectMasks, TheEditorsSeamComputesTheMask) {
  World w;
  const Uuid id = w.add_photo("a.png", disc_photo(200, 100));
  register_mask_maker(w.source());
  // Removing the background is an edit that needs a mask, which makes the loader ask for one.
  const editor::EditStack masked{{editor::BackgroundRemoval{}}};
  auto mask = query::subject_mask::load_mask_for_stack(*w.lib, masked, id);
  // The maker is shared state and holds a pointer to `w`. It is cleared before the first
  // assertion, since a failed ASSERT returns at once and would leave later tests with a dangling
  // pointer.
  editor::mask_file::set_mask_maker({});
  // Two layers are checked: the load succeeded, and it did yield a mask.
  ASSERT_TRUE(mask && *mask) << (mask ? "" : mask.error());
  EXPECT_TRUE(is_disc(**mask));
  EXPECT_TRUE(fs::is_regular_file(w.mask_file(0)));
}

TEST(SubjectCutout, AlphaIsTheLowerOfPhotoAndMask) {
  // One row of two pixels stretched over a 4 x 2 photo: the left value covers columns 0 and 1, the
  // right one columns 2 and 3, in both rows.
  const SubjectMask mask{2, 1, {128, 255}};
  util::RgbaImage photo{4, 2, std::vector<std::uint8_t>(4 * 2 * 4, 200)};
  photo.pixels[3 * 4 + 3] = 50;  // (3, 0) already half transparent
  apply_mask_alpha(photo, mask);
  // The lower of 200 and 128. The next two checks give min(50, 255) = 50 and, for pixel (3, 1),
  // min(200, 255) = 200.
  EXPECT_EQ(photo.pixels[0 * 4 + 3], 128);  // the left mask pixel
  EXPECT_EQ(photo.pixels[3 * 4 + 3], 50);   // kept where the mask is 255
  EXPECT_EQ(photo.pixels[(4 + 3) * 4 + 3], 200);
  EXPECT_EQ(photo.pixels[0], 200);  // colours untouched

  World w;
  // A transparent PNG keeps its transparency where the subject is.
  const Uuid id = w.add_photo("t.png", disc_photo(400, 300, 60));
  auto cut = cutout(*w.lib, id, w.source());
  ASSERT_TRUE(cut) << cut.error().message;
  EXPECT_EQ(cut->width, 400u);
  EXPECT_EQ(cut->height, 300u);
  // Pixel (200, 150) is in the middle of the disc, where the mask is 255 and the photo's alpha of
  // 60 wins. The corner checked next has a mask of 0 and becomes fully transparent.
  EXPECT_EQ(cut->pixels[(150 * 400 + 200) * 4 + 3], 60);
  EXPECT_EQ(cut->pixels[3], 0);
}

TEST(SubjectCutout, FileNames) {
  // Only the last extension is dropped, a leading dot does not start one, and directories are cut
  // off. A name with nothing usable left becomes "Photo".
  const std::pair<const char*, const char*> cases[] = {
      {"IMG_0412.JPG", "IMG_0412 Subject.png"}, {"archive.tar.gz", "archive.tar Subject.png"},
      {".hidden", ".hidden Subject.png"},       {"..", "Photo Subject.png"},
      {"", "Photo Subject.png"},                {"noext", "noext Subject.png"},
      {"a/b/c.png", "c Subject.png"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(cutout_file_name(name), want) << name;
}

// Never over a file already there, never a partial file under the final name.
TEST(SubjectCutout, ExportTakesTheNextFreeNameAndLeavesNoTemporary) {
  testing::TempDir dest;
  const util::RgbaImage img = disc_photo(20, 10, 128);
  testing::write_text(dest / "cat Subject (1).png", "someone else's");
  auto first = save_cutout_png(img, dest.path(), "cat Subject.png");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->filename(), "cat Subject.png");
  // The plain name is now taken by the first export and "(1)" by the planted file, so the number
  // moves on to 2.
  auto second = save_cutout_png(img, dest.path(), "cat Subject.png");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->filename(), "cat Subject (2).png");
  EXPECT_EQ(testing::read_text(dest / "cat Subject (1).png"), "someone else's");
  auto png = editor::encode::png(img);
  ASSERT_TRUE(png);
  EXPECT_EQ(testing::read_text(*first), *png);
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dest.path())) {
    ++files;
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
  // The planted file and the two exports; a leftover temporary would make it four.
  EXPECT_EQ(files, 3u);
  // A missing destination is an error and is not created on the way.
  auto nowhere = save_cutout_png(img, dest / "missing", "x Subject.png");
  ASSERT_FALSE(nowhere);
  EXPECT_FALSE(fs::exists(dest / "missing"));
}

}  // namespace
}  // namespace vornelic::subject
