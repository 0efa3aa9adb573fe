// Thumbnail rendering: orientation with fitting, never enlarging, WebP output
// with alpha, and files written once even when two writers race.
#include "core/thumb_cache/render.h"

#include <gtest/gtest.h>

#include <array>
#include <barrier>
#include <future>
#include <thread>

#include "core/compute/pools.h"
#include "core/library/paths.h"
#include "core/thumb_cache/still_decoder.h"
#include "core/thumb_cache/webp_codec.h"
#include "core/util/file_io.h"
#include "core/util/orientation.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/hostile_paths.h"
#include "tests/support/temp_dir.h"

namespace vornelic::thumb_cache {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Rgb = std::array<int, 3>;

constexpr Rgb kRed{255, 0, 0}, kLime{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255};

// Alpha is dropped, so colours are compared without regard to transparency.
Rgb at(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const auto* p = image.pixel(x, y);
  return {p[0], p[1], p[2]};
}

// Each channel may be off by up to 40, which absorbs the loss of JPEG and WebP coding: (255, 0, 0)
// is near (220, 30, 10). The four test colours differ by 255 in at least one channel, so they
// cannot be taken for each other.
bool near(const Rgb& a, const Rgb& b) {
  for (int c = 0; c < 3; ++c)
    if (std::abs(a[c] - b[c]) > 40) return false;
  return true;
}

RgbaImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t alpha = 255) {
  RgbaImage image{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    // Red counts pixels and starts again after 250, so it varies along a row. With a width of 800
    // each row starts 47 further on than the one above (800 = 3 * 251 + 47), so rows differ too.
    image.pixels[i] = static_cast<std::uint8_t>(i / 4 % 251);
    image.pixels[i + 1] = 80;
    image.pixels[i + 2] = 160;
    image.pixels[i + 3] = alpha;
  }
  return image;
}

TEST(FitWithin, ShrinksTheLongerSideToTheEdgeAndNeverEnlarges) {
  struct Case {
    std::uint32_t w, h, want_w, want_h;
  };
  // The longer side becomes 512 and the other follows in proportion, but stays at least 1: 3000 *
  // 512 / 4000 is 384, while 10 * 512 / 10000 is 0.512 and still has to give one row.
  for (const Case& c : std::vector<Case>{{4000, 3000, 512, 384},
                                         {3000, 4000, 384, 512},
                                         {513, 1, 512, 1},
                                         {10000, 10, 512, 1},
                                         {400, 300, 400, 300},
                                         {512, 512, 512, 512}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const RgbaImage in = solid(c.w, c.h);
    const RgbaImage out = fit_within(in, 512);
    EXPECT_EQ(out.width, c.want_w);
    EXPECT_EQ(out.height, c.want_h);
    ASSERT_EQ(out.pixels.size(), static_cast<std::size_t>(c.want_w) * c.want_h * 4);
    if (c.w <= 512 && c.h <= 512) {
      EXPECT_EQ(out.pixels, in.pixels);  // an unchanged copy
    }
  }
}

TEST(FitWithin, ALargeImageSharedOverThePoolGivesTheSamePixelsFromAnyThread) {
  // Large enough that its rows go over the background pool; from a thread of
  // that pool the caller takes rows itself.
  RgbaImage in = solid(1800, 1200);
  // The multiplication scatters the byte values (the first three are 0, 158 and 60), so a row that
  // is skipped or put in the wrong place changes the result.
  for (std::size_t i = 0; i < in.pixels.size(); ++i) in.pixels[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 24);
  const RgbaImage here = fit_within(in, 512);
  std::promise<RgbaImage> there;
  // The task refers to the local image and promise, so this function must not return before it has
  // finished; waiting on the future below ensures that. If the resize waited for a pool thread
  // that never came free, the wait would not end.
  compute::background_pool()->submit([&] { there.set_value(fit_within(in, 512)); });
  const RgbaImage pooled = there.get_future().get();
  EXPECT_EQ(here.width, 512u);
  // 1200 * 512 / 1800 is 341.33, and the fraction is dropped.
  EXPECT_EQ(here.height, 341u);
  EXPECT_EQ(pooled.pixels, here.pixels);
}

TEST(FitWithin, AnImageWithAZeroSideGivesATransparentImage) {
  // There are no source pixels to average, yet the result still has the minimum height of 1. Its
  // 512 pixels must be zero in every channel, alpha included.
  const RgbaImage out = fit_within(RgbaImage{1000, 0, {}}, 512);
  EXPECT_EQ(out.width, 512u);
  EXPECT_EQ(out.height, 1u);
  EXPECT_EQ(out.pixels, std::vector<std::uint8_t>(512 * 4, 0));
}

// A 4000 x 3000 JPEG in quarters (red, lime / blue, white), decoded for a
// thumbnail with each orientation, then fitted and encoded: the thumbnail's
// size and the colours at its corners show the turn and the fit together.
TEST(RenderThumbnail, OrientationAndFitTogether) {
  TempDir dir;
  testing::convert_to(dir, "quarters.jpg",
                      {"-size", "2000x1500", "xc:red", "xc:lime", "+append", "(", "-size", "2000x1500", "xc:blue",
                       "xc:white", "+append", ")", "-append", "-quality", "92"});
  struct Case {
    std::uint32_t orientation, w, h;
    Rgb tl, tr, bl, br;
  };
  // The corners are listed as seen after turning. Orientation 6 turns the stored picture
  // clockwise, so blue moves from bottom left to top left and red from top left to top right. 0
  // and 9 lie outside the range 1 to 8 and act like 1, and 5 to 8 swap the sides.
  const std::vector<Case> cases{
      {1, 512, 384, kRed, kLime, kBlue, kWhite},  {0, 512, 384, kRed, kLime, kBlue, kWhite},
      {9, 512, 384, kRed, kLime, kBlue, kWhite},  {2, 512, 384, kLime, kRed, kWhite, kBlue},
      {3, 512, 384, kWhite, kBlue, kLime, kRed},  {4, 512, 384, kBlue, kWhite, kRed, kLime},
      {5, 384, 512, kRed, kBlue, kLime, kWhite},  {6, 384, 512, kBlue, kRed, kWhite, kLime},
      {7, 384, 512, kWhite, kLime, kBlue, kRed},  {8, 384, 512, kLime, kWhite, kRed, kBlue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("orientation " + std::to_string(c.orientation));
    auto upright = decode_for_thumbnail(dir.path(), "quarters.jpg", c.orientation);
    ASSERT_TRUE(upright) << upright.error();
    // DCT-scaled on load: never the full 12 MP, never below the thumbnail edge.
    EXPECT_LT(static_cast<std::uint64_t>(upright->width) * upright->height, 4000ull * 3000 / 4);
    // Fitting never enlarges, so a decode smaller than the edge would end up as a thumbnail that
    // is too small.
    EXPECT_GE(std::max(upright->width, upright->height), 512u);

    auto webp = encode_webp_lossy(fit_within(*upright, kThumbEdge));
    ASSERT_TRUE(webp) << webp.error().display();
    auto thumb = decode_webp(*webp);
    ASSERT_TRUE(thumb) << thumb.error().text;
    ASSERT_EQ(thumb->width, c.w);
    ASSERT_EQ(thumb->height, c.h);
    // Samples lie 20 pixels in from each side, clear of the edges and of the seams in the middle.
    // For 512 x 384 that is 20 and 491 across, 20 and 363 down.
    const std::uint32_t l = 20, r = c.w - 21, t = 20, b = c.h - 21;
    EXPECT_TRUE(near(at(*thumb, l, t), c.tl));
    EXPECT_TRUE(near(at(*thumb, r, t), c.tr));
    EXPECT_TRUE(near(at(*thumb, l, b), c.bl));
    EXPECT_TRUE(near(at(*thumb, r, b), c.br));
  }
}

// A JPEG's thumbnail decode is DCT-scaled and resized on load; the thumbnail that
// results must have the size and the orientation of the one made from a full
// decode, including sizes whose scaled sides round up (2047 x 1535 at 1/4 is
// 512 x 384, the full image fits to 512 x 383).
TEST(RenderThumbnail, ScaledDecodeGivesTheFullDecodesSizeAndOrientation) {
  struct Size {
    int w, h;
  };
  const std::vector<Size> sizes{{2047, 1535}, {4100, 1000}, {600, 4000}, {1023, 27},
                                {1600, 1200}, {513, 300},   {300, 200}};
  TempDir dir;
  for (const Size& size : sizes) {
    const std::string dims = std::to_string(size.w) + "x" + std::to_string(size.h);
    // Odd sides are split unevenly so the parts add up to the exact size: 2047 becomes 1023 + 1024
    // and 1535 becomes 767 + 768. Two equal halves would lose a pixel and with it the rounding
    // case this test is after.
    const std::string half_w = std::to_string(size.w / 2) + "x" + std::to_string(size.h / 2);
    const std::string other_w = std::to_string(size.w - size.w / 2) + "x" + std::to_string(size.h / 2);
    const std::string lower = std::to_string(size.h - size.h / 2);
    const std::string bytes = testing::convert_to(
        dir, "q.jpg",
        {"(", "-size", half_w, "xc:red", "-size", other_w, "xc:lime", "+append", ")", "(", "-size",
         std::to_string(size.w / 2) + "x" + lower, "xc:blue", "-size", std::to_string(size.w - size.w / 2) + "x" + lower,
         "xc:white", "+append", ")", "-append", "-quality", "92"});
    auto full = JpegPngDecoder{}.decode(bytes);
    ASSERT_TRUE(full) << full.error().display();
    auto source = decode_still_for_thumbnail(bytes, "q.jpg", kThumbEdge);
    ASSERT_TRUE(source) << source.error().display();
    // The source size must be that of the whole picture, even though the pixels returned may
    // already be scaled down.
    EXPECT_EQ(source->source_width, full->width) << dims;
    EXPECT_EQ(source->source_height, full->height) << dims;
    for (std::uint32_t orientation = 1; orientation <= 8; ++orientation) {
      SCOPED_TRACE(dims + " orientation " + std::to_string(orientation));
      // The reference turns the full decode first and fits it afterwards. The path under test gets
      // the orientation as part of its decode, so both must agree on which side is the longer one
      // after the turn.
      const RgbaImage want = fit_within(util::orient_pixels(*full, orientation), kThumbEdge);
      auto upright = decode_bytes_for_thumbnail(bytes, "q.jpg", orientation);
      ASSERT_TRUE(upright) << upright.error();
      const RgbaImage got = fit_within(*upright, kThumbEdge);
      ASSERT_EQ(got.width, want.width);
      ASSERT_EQ(got.height, want.height);
      // The quarter each point lies in, away from the seams.
      for (const auto& [fx, fy] : std::vector<std::pair<double, double>>{{0.2, 0.2}, {0.8, 0.2}, {0.2, 0.8}, {0.8, 0.8}}) {
        // For 512 columns the points are 102 and 408. The flattest case, 1023 x 27, fits to 512 x
        // 13 and is sampled at rows 2 and 9, still on either side of its seam.
        const auto x = static_cast<std::uint32_t>(fx * (want.width - 1));
        const auto y = static_cast<std::uint32_t>(fy * (want.height - 1));
        EXPECT_TRUE(near(at(got, x, y), at(want, x, y))) << "at " << x << "," << y;
      }
    }
  }
}

TEST(RenderThumbnail, TransparencyIsKept) {
  TempDir dir;
  // Left half opaque red, right half fully transparent.
  testing::convert_to(dir, "alpha.png", {"-size", "300x200", "xc:red", "(", "-size", "300x200", "xc:none", ")",
                                         "+append"});
  auto image = decode_for_thumbnail(dir.path(), "alpha.png", 1);
  ASSERT_TRUE(image) << image.error();
  auto webp = encode_webp_lossy(fit_within(*image, kThumbEdge));
  ASSERT_TRUE(webp);
  auto back = decode_webp(*webp);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 512u);
  // The joined picture is 600 x 200, and 200 * 512 / 600 is 170.67, cut down to 170.
  EXPECT_EQ(back->height, 170u);
  // The seam lies near column 256, so both samples are well inside their halves. The limits leave
  // some slack for resizing and lossy coding.
  EXPECT_GT(back->pixel(40, 80)[3], 240);
  EXPECT_LT(back->pixel(470, 80)[3], 15);
}

TEST(RenderThumbnail, DecodeFailuresCarryTheirText) {
  TempDir dir;
  auto missing = decode_for_thumbnail(dir.path(), "gone.jpg", 1);
  ASSERT_FALSE(missing);
  // Only the start is compared, because the rest is the reason the read failed.
  EXPECT_EQ(missing.error().rfind("reading " + (dir / "gone.jpg").string() + ": ", 0), 0u) << missing.error();

  testing::write_text(dir / "notes.xyz", "not an image at all");
  auto unknown = decode_for_thumbnail(dir.path(), "notes.xyz", 1);
  ASSERT_FALSE(unknown);
  // Neither the contents nor the extension belongs to a known format, and the message may say more
  // around this phrase.
  EXPECT_NE(unknown.error().find("no decoder recognizes"), std::string::npos) << unknown.error();
}

// The decode of an original reads nothing a peer planted: the outside file is a
// real photo, so a reader following the link would decode it.
TEST(RenderThumbnail, DecodeRefusesPlantedPaths) {
  TempDir dir;
  const fs::path root = dir / "lib";
  const std::string photo = testing::convert_to(dir, "outside.png", {"-size", "40x30", "xc:red"});
  for (const auto& h : testing::plant_hostile_paths(root, dir / "outside", "2023/evil", ".png", photo)) {
    SCOPED_TRACE(h.what);
    auto decoded = decode_for_thumbnail(root, h.relative, 1);
    ASSERT_FALSE(decoded);
    // The whole message is compared, so the path has to be refused for the reason that belongs to
    // its kind; some other read or decode failure would not pass.
    EXPECT_EQ(decoded.error(), "reading " + (root / h.relative).string() + ": " +
                                   h.refusal().display());
  }
}

TEST(RenderThumbnail, AFileAlreadyThereIsLeftAsItIs) {
  TempDir root;
  std::filesystem::create_directories(root / ".vornelic");
  const auto hash = hash::ContentHash::of_bytes("some original");
  const auto path = library::thumbnail_path(root.path(), hash, kThumbEdge);
  auto first = render_thumbnail(solid(900, 600), root.path(), path);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, ShareWrite::Written);
  const std::string before = testing::read_text(path);

  // This picture is portrait and the first was landscape, so overwriting would change the bytes on
  // disk. Finding a file in place counts as success, not as an error.
  auto second = render_thumbnail(solid(600, 900), root.path(), path);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, ShareWrite::AlreadyThere);
  EXPECT_EQ(testing::read_text(path), before);
}

TEST(RenderThumbnail, TwoRacingWritersLeaveOneWholeFile) {
  TempDir root;
  std::filesystem::create_directories(root / ".vornelic");
  const auto path = library::thumbnail_path(root.path(), hash::ContentHash::of_bytes("raced"), kThumbEdge);
  const RgbaImage a = solid(800, 600), b = solid(600, 800);
  // Both possible results are encoded beforehand, so the file can be matched to its writer. This
  // relies on encoding the same picture twice giving the same bytes.
  const std::string bytes_a = *encode_webp_lossy(fit_within(a, kThumbEdge));
  const std::string bytes_b = *encode_webp_lossy(fit_within(b, kThumbEdge));
  for (int round = 0; round < 20; ++round) {
    // Each round needs an empty place, or both writers would find a file already there. In the
    // first round there is nothing to remove, which is not an error.
    std::filesystem::remove(path);
    // Neither thread goes on until both have arrived, so the two writes start as close together as
    // possible.
    std::barrier start(2);
    // Starting from a failure means a result that was never assigned shows up as "not run". Each
    // thread sets only its own variable.
    Result<ShareWrite, std::string> out_a = fail(std::string("not run")), out_b = fail(std::string("not run"));
    std::thread ta([&] {
      start.arrive_and_wait();
      out_a = render_thumbnail(a, root.path(), path);
    });
    std::thread tb([&] {
      start.arrive_and_wait();
      out_b = render_thumbnail(b, root.path(), path);
    });
    // Both joins come before any ASSERT: a failed one returns at once, and destroying a thread
    // that is still joinable ends the process. The joins also make the results visible here.
    ta.join();
    tb.join();
    ASSERT_TRUE(out_a) << out_a.error();
    ASSERT_TRUE(out_b) << out_b.error();
    EXPECT_NE(*out_a, *out_b);  // exactly one writer wrote
    const std::string on_disk = testing::read_text(path);
    // The file must equal the winner's bytes in full, so a mixture of both or a partial write
    // fails.
    EXPECT_EQ(on_disk, *out_a == ShareWrite::Written ? bytes_a : bytes_b);
    // The directory may hold nothing but the finished file, so neither writer may leave a
    // temporary one.
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path()))
      EXPECT_EQ(entry.path(), path) << "left behind: " << entry.path();
  }
}

TEST(WriteShareFileAt, APathWithoutDirectoryOrOutsideTheRootIsRefused) {
  TempDir root;
  auto bare = write_share_file_at(root.path(), "name.webp", "x");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().display(), "name.webp has no directory and file name");
  // A sibling of the root is used, a well-formed path whose only fault is its place. Just the
  // refusal is checked, not its text.
  auto outside = write_share_file_at(root.path(), root.path().parent_path() / "elsewhere" / "f.webp", "x");
  EXPECT_FALSE(outside);
}

TEST(WriteVideoThumbnail, OnlyAnImageOfTheStatedSizeIsWrittenAndAlwaysAsWebp) {
  TempDir root, tools;
  std::filesystem::create_directories(root / ".vornelic");
  const std::string png = testing::convert_to(tools, "frame.png", {"-size", "320x180", "xc:orange"});
  const std::string webp = testing::convert_to(tools, "frame.webp", {"-size", "320x180", "xc:teal"});
  const std::string jpeg = testing::convert_to(tools, "frame.jpg", {"-size", "320x180", "xc:teal"});
  const std::string big = testing::convert_to(tools, "big.png", {"-size", "1024x576", "xc:teal"});
  // The same PNG whose header claims 20000 x 20000 pixels: refused from the
  // header, before any pixel is decoded.
  std::string bomb = png;
  // The length has to be given, because the literal starts with a zero byte and would otherwise
  // end there. Each half is 20000 (0x4e20), high byte first as PNG stores it.
  const std::string huge("\x00\x00\x4e\x20\x00\x00\x4e\x20", 8);
  // In a PNG the width is at byte 16 and the height at byte 20, after the signature and the length
  // and type of the first chunk.
  bomb.replace(16, 8, huge);
  struct Case {
    std::string label;
    VideoThumbPayload payload;
    std::string error;  // empty: written
  };
  // The path part of these errors is empty, hence the space before the colon.
  const std::string at = "io error at : ";
  // The stated size is judged first: "zero" carries a good PNG and still fails on 0 x 0, not on a
  // mismatch. The 40 bytes of the truncated PNG include its whole header (8 + 25 = 33 bytes), so
  // its size agrees and only the decode fails.
  const std::vector<Case> cases{
      {"png", {320, 180, png, 512}, ""},
      {"webp", {320, 180, webp, 512}, ""},
      {"jpeg", {320, 180, jpeg, 512}, at + "the video thumbnail is neither PNG nor WebP"},
      {"not an image", {320, 180, "hello", 512}, at + "the video thumbnail is neither PNG nor WebP"},
      {"truncated png", {320, 180, png.substr(0, 40), 512}, at + "the video thumbnail does not decode: "},
      {"wrong size", {300, 180, png, 512}, at + "the video thumbnail is 320 x 180 pixels, not the 300 x 180 it states"},
      {"header claims more", {320, 180, bomb, 512},
       at + "the video thumbnail is 20000 x 20000 pixels, not the 320 x 180 it states"},
      {"beyond the edge", {1024, 576, big, 512}, at + "a video thumbnail of 1024 x 576 pixels is not within 512 pixels"},
      {"zero", {0, 0, png, 512}, at + "a video thumbnail of 0 x 0 pixels is not within 512 pixels"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets its own hash and so its own path; with a shared one, a file from an earlier
    // case would count as already there.
    const auto hash = hash::ContentHash::of_bytes("clip " + std::to_string(n++));
    auto written = write_video_thumbnail(root.path(), hash, c.payload);
    const auto path = library::thumbnail_path(root.path(), hash, 512);
    const bool ok = c.error.empty();
    ASSERT_EQ(written.has_value(), ok) << (written ? "" : written.error().display());
    // A refused payload must leave no file behind.
    EXPECT_EQ(std::filesystem::exists(path), ok);
    if (!ok) {
      // Only the start is compared, since the text for a failed decode goes on with the decoder's
      // own reason.
      EXPECT_TRUE(written.error().display().starts_with(c.error)) << written.error().display();
      continue;
    }
    EXPECT_EQ(written->path, path);
    // PNG input must read back as WebP too, which shows that it was encoded again and not stored
    // as it came.
    auto back = decode_webp(testing::read_text(path));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, 320u);
    EXPECT_EQ(back->height, 180u);
  }

  // A file already there stays, and its own size is what gets recorded.
  const auto hash = hash::ContentHash::of_bytes("clip 0");
  const std::string before = testing::read_text(library::thumbnail_path(root.path(), hash, 512));
  const std::string small = testing::convert_to(tools, "small.png", {"-size", "160x90", "xc:red"});
  auto again = write_video_thumbnail(root.path(), hash, {160, 90, small, 512});
  ASSERT_TRUE(again) << again.error().display();
  // The new payload is valid and states 160 x 90, but a caller that recorded those numbers would
  // describe a picture that is not on disk.
  EXPECT_EQ(again->width, 320u);
  EXPECT_EQ(again->height, 180u);
  EXPECT_EQ(testing::read_text(library::thumbnail_path(root.path(), hash, 512)), before);
}

}  // namespace
}  // namespace vornelic::thumb_cache
