/*
 * Runs small synthetic photos through the editor's pixel operations and compares the result with
 * exact bytes or with the expected EditError. The adjust, mask, masked adjust, background removal
 * and crop functions are called directly, and render_stack is then tested for what it adds: order
 * rules, skipping, size limits and cancellation. The helpers build images whose bytes can be
 * worked out by hand, and most tests loop over a table of cases. Fallible calls return a result
 * that has to be tested before its value or its error is read.
 */
#include "core/editor/render.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "core/compute/cancel_flag.h"
#include "core/editor/adjust.h"
#include "core/editor/crop.h"
#include "core/editor/mask.h"
#include "core/editor/masked_adjust.h"

namespace vornelic::editor {
namespace {

using util::RgbaImage;

// The width is widened to size_t before multiplying, so the byte count is not computed in 32 bits.
RgbaImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                std::uint8_t a = 255) {
  RgbaImage img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
    img.pixels[i] = r;
    img.pixels[i + 1] = g;
    img.pixels[i + 2] = b;
    img.pixels[i + 3] = a;
  }
  return img;
}

// Every byte value once, in one row, with varied alpha.
RgbaImage ramp() {
  // Each channel is a permutation of 0 to 255, blue too, because 7 is odd and so shares no factor
  // with 256. A comparison with this image therefore covers each byte value in each channel,
  // including alpha 0 at i = 90.
  RgbaImage img{256, 1, std::vector<std::uint8_t>(256 * 4)};
  for (int i = 0; i < 256; ++i) {
    img.pixels[i * 4] = static_cast<std::uint8_t>(i);
    img.pixels[i * 4 + 1] = static_cast<std::uint8_t>(255 - i);
    img.pixels[i * 4 + 2] = static_cast<std::uint8_t>((i * 7) % 256);
    img.pixels[i * 4 + 3] = static_cast<std::uint8_t>(i ^ 0x5A);
  }
  return img;
}

// One byte per mask pixel, row by row; the caller has to pass w * h of them.
SubjectMask mask_of(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> bytes) { return {w, h, std::move(bytes)}; }

std::array<std::uint8_t, 4> px(const RgbaImage& img, std::uint32_t x, std::uint32_t y) {
  const auto* p = img.pixel(x, y);
  return {p[0], p[1], p[2], p[3]};
}

TEST(Adjust, OneValueOnAGreyPixel) {
  // The expected bytes fit a 2.2 power curve between bytes and linear light: 0.5^(1/2.2) is
  // 0.7297, times 255 gives 186, and 0.1^(1/2.2) is 0.3511, which gives 89.5 and rounds to 90.
  // Doubling the light multiplies a byte by 2^(1/2.2) = 1.370, so 128 becomes 175; halving it, as
  // vibrance does here to green and blue, turns 128 into 93.
  struct Case {
    const char* name;
    Adjust adjust;
    std::uint8_t in;
    std::array<std::uint8_t, 3> out;
  };
  const Case cases[] = {
      {"exposure 1 doubles linear light", {.exposure = 1.0f}, 128, {175, 175, 175}},
      {"contrast -1 maps everything to 0.5", {.contrast = -1.0f}, 20, {186, 186, 186}},
      {"brightness 1 adds 0.5 in linear light", {.brightness = 1.0f}, 0, {186, 186, 186}},
      {"vibrance 0.5 gives a grey a red cast", {.vibrance = 0.5f}, 128, {128, 93, 93}},
      {"negative vibrance leaves greys", {.vibrance = -0.5f}, 128, {128, 128, 128}},
      {"saturation keeps greys grey", {.saturation = 1.0f}, 128, {128, 128, 128}},
      {"black stays black under vibrance", {.vibrance = 1.0f}, 0, {0, 0, 0}},
      {"warmth 1 on black: R up 0.1, B clamped", {.warmth = 1.0f}, 0, {90, 0, 0}},
      {"tint 1 on black raises G by 0.1", {.tint = 1.0f}, 0, {0, 90, 0}},
      // 0 x 2^200 is NaN: it must come out as 0, never as an undefined byte.
      {"an exposure beyond the float range of 2^x", {.exposure = 200.0f}, 0, {0, 0, 0}},
      {"an exposure beyond the float range lights the rest", {.exposure = 200.0f}, 1, {255, 255, 255}},
  };
  for (const auto& c : cases) {
    // Alpha 77 differs from the expected colours, so an adjustment that touched alpha or mixed up
    // the channels would show.
    RgbaImage out = adjust::apply_adjust(solid(1, 1, c.in, c.in, c.in, 77), c.adjust);
    EXPECT_EQ(px(out, 0, 0), (std::array<std::uint8_t, 4>{c.out[0], c.out[1], c.out[2], 77})) << c.name;
  }
}

TEST(Adjust, TheLineariseEncodeRoundTripKeepsEveryByte) {
  // Decoding to linear light and encoding again must not lose even one step, or a photo would
  // change under an adjustment that asks for nothing. Alpha is compared as well.
  RgbaImage in = ramp();
  RgbaImage out = adjust::apply_adjust(in, Adjust{});
  EXPECT_EQ(out.pixels, in.pixels);
}

// The tables behind encoding must give the bytes of the formula for every float.
TEST(Adjust, EncodingTablesEqualTheFormula) {
  // For non-negative floats the order of the bit patterns is the order of the values, and
  // 0x3F800000 is 1.0f. Counting the patterns thus walks the range 0 to 1, tiny subnormals
  // included, in about 11 million samples.
  for (std::uint32_t bits = 0; bits <= 0x3F800000u; bits += 97) {
    float f;
    // Copying the bytes is the defined way to reinterpret them; a pointer cast would break the
    // aliasing rules.
    std::memcpy(&f, &bits, 4);
    ASSERT_EQ(adjust::encode_channel(f), adjust::encode_channel_direct(f)) << f;
  }
  for (float f : {-0.0f, -1.0f, 1.0f, 1.0000001f, 7.0f, std::numeric_limits<float>::infinity(),
                  -std::numeric_limits<float>::infinity(), std::nanf("")})
    EXPECT_EQ(adjust::encode_channel(f), adjust::encode_channel_direct(f)) << f;
  // Pins the value itself, since the comparison above would also pass if both forms agreed on a
  // wrong byte.
  EXPECT_EQ(adjust::encode_channel(std::nanf("")), 0);
}

TEST(Adjust, SharpeningUsesTheClippedWindow) {
  RgbaImage img = solid(3, 3, 100, 100, 100, 9);
  // In a 3 x 3 image the centre is pixel 1 * 3 + 1 = 4, at four bytes each. Only three bytes are
  // set, so its alpha stays 9.
  std::memset(img.pixels.data() + 4 * 4, 200, 3);  // the centre
  // The per-pixel round trip keeps the bytes, so only the sharpening acts.
  RgbaImage out = adjust::apply_adjust(img, Adjust{.sharpness = 1.0f});
  // The result is the value plus its distance from the window's mean. Windows are cut at the
  // border, not padded: the corner's mean is (3 * 100 + 200) / 4 = 125, giving 100 - 25 = 75. The
  // edge has (5 * 100 + 200) / 6 = 116.7, giving 83. The centre has a mean of 111.1 and would
  // reach 288.9, so it clamps to 255.
  EXPECT_EQ(px(out, 0, 0), (std::array<std::uint8_t, 4>{75, 75, 75, 9}));  // corner: 4 pixels, mean 125
  EXPECT_EQ(px(out, 1, 0), (std::array<std::uint8_t, 4>{83, 83, 83, 9}));  // edge: 6 pixels, mean 116.7
  EXPECT_EQ(px(out, 1, 1), (std::array<std::uint8_t, 4>{255, 255, 255, 9}));  // centre: 9 pixels
  // An image with a side under 3 pixels comes back unsharpened, even at strength 5 and with one
  // pixel that stands out. Both orientations are tried, so width and height are each checked.
  for (auto [w, h] : {std::pair{2u, 100u}, std::pair{100u, 2u}}) {
    RgbaImage thin = solid(w, h, 10, 10, 10);
    thin.pixels[0] = 250;
    EXPECT_EQ(adjust::apply_adjust(thin, Adjust{.sharpness = 5.0f}).pixels, thin.pixels);
  }
}

TEST(Render, StackOrderAndSkips) {
  // A 1 x 1 mask serves the 256 x 1 photo because masks are sampled by relative position, not
  // pixel by pixel.
  const SubjectMask full = mask_of(1, 1, {255});
  // This crop keeps the whole ramp and turns nothing, yet it still counts as a crop for the
  // ordering rule.
  const CropRotate keep_all{0, 0, 256, 1, 0.0f};
  const MaskedAdjust masked{.adjust = Adjust{.exposure = 0.5f}};
  struct Case {
    const char* name;
    EditStack stack;
    const SubjectMask* mask;
    std::optional<EditError> error;
  };
  // The order cases supply a mask, so only the order can make them fail. A neutral masked adjust
  // passes without a mask, which means skipping is decided before the mask is asked for. In the
  // last case the crop of width 0 is reported although a misplaced mask-based op follows: errors
  // come up op by op, not from a check of the whole stack beforehand.
  const Case cases[] = {
      {"empty", {}, nullptr, {}},
      {"neutral adjust is skipped", {{Adjust{.exposure = 1e-7f}}}, nullptr, {}},
      {"mask-based op after a crop", {{keep_all, masked}}, &full, EditError::mask_after_crop()},
      {"removal after a crop", {{keep_all, BackgroundRemoval{}}}, &full, EditError::mask_after_crop()},
      {"mask-based op before a crop", {{masked, keep_all}}, &full, {}},
      {"adjust after a crop", {{keep_all, Adjust{.contrast = 0.2f}}}, nullptr, {}},
      {"neutral masked adjust without a mask", {{MaskedAdjust{}}}, nullptr, {}},
      {"masked adjust without a mask", {{masked}}, nullptr, EditError::subject_mask_unavailable()},
      {"removal without a mask", {{BackgroundRemoval{}}}, nullptr, EditError::subject_mask_unavailable()},
      {"the first failure ends it", {{Adjust{.exposure = 1}, CropRotate{0, 0, 0, 4, 0}, masked}}, nullptr,
       EditError::empty_crop()},
  };
  for (const auto& c : cases) {
    auto out = render_stack(c.stack, ramp(), c.mask);
    if (c.error) {
      // A fatal check, because error() may only be read when there is no value.
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error(), *c.error) << c.name;
    } else {
      // The streamed message is evaluated only when the check fails, so error() is not read on a
      // success.
      EXPECT_TRUE(out) << c.name << ": " << out.error().display();
    }
  }
  // An empty stack has to return the photo byte for byte, not merely succeed.
  auto same = render_stack({}, ramp(), nullptr);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->pixels, ramp().pixels);
}

TEST(Render, ErrorTexts) {
  struct Case {
    EditError error;
    const char* text;
  };
  // The angle is printed with the shortest digits that identify the float, without trailing zeros
  // or an exponent: 50 and not 50.0, and 1e20 written out in full.
  const Case cases[] = {
      {EditError::rotation_out_of_range(50.0f), "rotation must lie in [-45.0, 45.0]; got 50"},
      {EditError::rotation_out_of_range(45.5f), "rotation must lie in [-45.0, 45.0]; got 45.5"},
      {EditError::rotation_out_of_range(-60.25f), "rotation must lie in [-45.0, 45.0]; got -60.25"},
      {EditError::rotation_out_of_range(1e20f), "rotation must lie in [-45.0, 45.0]; got 100000000000000000000"},
      {EditError::rotation_out_of_range(-std::numeric_limits<float>::infinity()),
       "rotation must lie in [-45.0, 45.0]; got -inf"},
      {EditError::subject_mask_unavailable(),
       "the subject mask for this edit is unavailable \u2014 run Select Subject on the photo again"},
      {EditError::mask_after_crop(), "mask-based ops must precede crop/rotate in the edit stack"},
      {EditError::empty_crop(), "crop op produced an empty rect (width or height was 0)"},
      {EditError::crop_out_of_bounds(), "crop rect lies outside the image bounds"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(Mask, SamplingAtPixelCentres) {
  const SubjectMask two = mask_of(2, 1, {0, 255});
  // Pixel centres of a 4-wide image lie at (x + 0.5) / 4 = 0.125, 0.375, 0.625 and 0.875. In a
  // 2-wide mask these are the positions u * 2 - 0.5 = -0.25, 0.25, 0.75 and 1.25; the outer two
  // clamp to the border and the inner two interpolate between 0 and 255.
  const float expected[] = {0.0f, 0.25f, 0.75f, 1.0f};
  for (std::uint32_t x = 0; x < 4; ++x)
    EXPECT_FLOAT_EQ(mask::sample_mask(two, mask::pixel_centre(x, 4), 0.5f), expected[x]) << x;
  const SubjectMask one = mask_of(1, 1, {51});
  // With one mask pixel the position cannot matter: 51 / 255 = 0.2 wherever it is sampled.
  for (float u : {-3.0f, 0.0f, 0.3f, 1.0f, 7.0f}) EXPECT_FLOAT_EQ(mask::sample_mask(one, u, u), 0.2f);
  // Far-off and non-finite coordinates clamp to the border.
  EXPECT_FLOAT_EQ(mask::sample_mask(two, 3e30f, 0.5f), 1.0f);
  // Such a float does not fit an integer, and converting it would be undefined behaviour, so the
  // clamp has to come before the conversion to an index.
  EXPECT_FLOAT_EQ(mask::sample_mask(two, -3e30f, 0.5f), 0.0f);
}

TEST(MaskedAdjust, BlendsByTheMask) {
  const RgbaImage in = ramp();
  const Adjust a{.exposure = 1.0f, .tint = 0.3f};
  const RgbaImage plain = adjust::apply_adjust(in, a);
  // One-pixel masks give the whole photo a single weight, 1 or 0.
  const SubjectMask full = mask_of(1, 1, {255}), none = mask_of(1, 1, {0});
  auto run = [&](const SubjectMask& m, bool invert) {
    auto out = masked_adjust::apply_masked_adjust(in, MaskedAdjust{.invert = invert, .adjust = a}, &m);
    EXPECT_TRUE(out);
    return out->pixels;
  };
  // At weights 1 and 0 the blend must return the adjusted or the original bytes exactly, with no
  // rounding drift, and inverting swaps the two.
  EXPECT_EQ(run(full, false), plain.pixels);
  EXPECT_EQ(run(full, true), in.pixels);
  EXPECT_EQ(run(none, false), in.pixels);
  EXPECT_EQ(run(none, true), plain.pixels);
  // Weight 0.5 exactly (a 2 x 1 mask at the centre of a 1-pixel-wide image):
  // the midpoint, halves rounded up.
  const SubjectMask half = mask_of(2, 1, {0, 255});
  // Twenty neighbouring values are tried so that sums of both parities can turn up. With v = 90
  // and an adjusted 123, for example, the midpoint 106.5 must come out as (90 + 123 + 1) / 2 =
  // 107.
  for (int v = 90; v < 110; ++v) {
    RgbaImage one = solid(1, 1, static_cast<std::uint8_t>(v), 0, 0);
    const int adj = adjust::apply_adjust(one, a).pixels[0];
    auto out = masked_adjust::apply_masked_adjust(one, MaskedAdjust{.adjust = a}, &half);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->pixels[0], (v + adj + 1) / 2) << v << " " << adj;
  }
}

TEST(BackgroundRemoval, LowersAlphaOnly) {
  RgbaImage img = solid(2, 1, 10, 20, 30, 100);
  // Byte 7 is the alpha of the second pixel.
  img.pixels[7] = 255;
  const SubjectMask m = mask_of(2, 1, {200, 50});
  auto once = apply_background_removal(img, &m);
  ASSERT_TRUE(once);
  // The new alpha is the smaller of the old alpha and the mask: min(100, 200) = 100 here and
  // min(255, 50) = 50 next to it.
  EXPECT_EQ(px(*once, 0, 0), (std::array<std::uint8_t, 4>{10, 20, 30, 100}));  // never raised
  EXPECT_EQ(px(*once, 1, 0), (std::array<std::uint8_t, 4>{10, 20, 30, 50}));
  // Taking the minimum makes a second removal change nothing. Multiplying instead would lower 50
  // to about 10 on this pass.
  auto twice = apply_background_removal(*once, &m);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->pixels, once->pixels);
  // A mask of the image's own size lands on its own bytes.
  RgbaImage opaque = solid(16, 9, 1, 2, 3);
  SubjectMask same{16, 9, {}};
  // Neighbouring bytes differ by 37 modulo 256, so sampling even one pixel off or blending two
  // neighbours would show. The sides differ too, which would expose swapped dimensions.
  for (int i = 0; i < 16 * 9; ++i) same.pixels.push_back(static_cast<std::uint8_t>(i * 37 % 256));
  auto cut = apply_background_removal(opaque, &same);
  ASSERT_TRUE(cut);
  for (int i = 0; i < 16 * 9; ++i) EXPECT_EQ(cut->pixels[i * 4 + 3], same.pixels[i]) << i;
}

TEST(Crop, ValidationOrderAndBounds) {
  struct Case {
    std::uint32_t w, h;
    CropRotate op;
    std::optional<EditError> error;
  };
  // An empty rectangle is reported before a bad angle. The bounds are those of the turned canvas,
  // 107 x 107 at 45 degrees, so a rectangle wider than the photo can be valid. The x of 4294967295
  // plus a width of 1 wraps to 0 in 32 bits and would then look valid, so the sum needs a wider
  // type. Of the last two cases, which share one canvas, only the large rectangle fails: the limit
  // applies to the output, not to the canvas it is cut from.
  const Case cases[] = {
      {100, 50, {0, 0, 0, 10, 90.0f}, EditError::empty_crop()},
      {100, 50, {0, 0, 10, 10, 45.5f}, EditError::rotation_out_of_range(45.5f)},
      {100, 50, {0, 0, 10, 10, -60.0f}, EditError::rotation_out_of_range(-60.0f)},
      {100, 50, {0, 0, 10, 10, std::nanf("")}, EditError::rotation_out_of_range(std::nanf(""))},
      {100, 50, {0, 0, 107, 107, 45.0f}, {}},
      {100, 50, {0, 0, 107, 107, -45.0f}, {}},
      {100, 50, {0, 0, 107, 108, 45.0f}, EditError::crop_out_of_bounds()},
      {100, 50, {0, 0, 108, 67, 10.0f}, {}},
      {100, 50, {0, 0, 108, 67, -10.0f}, {}},
      {100, 50, {1, 0, 108, 67, 10.0f}, EditError::crop_out_of_bounds()},
      {100, 50, {0, 0, 101, 50, 0.0f}, EditError::crop_out_of_bounds()},
      {100, 50, {4294967295u, 0, 1, 1, 0.0f}, EditError::crop_out_of_bounds()},
      {100, 50, {0, 4294967295u, 1, 4294967295u, 3.0f}, EditError::crop_out_of_bounds()},
      // Turned by 45 degrees a long, narrow photo needs a canvas of gigabytes.
      {60000, 2, {0, 0, 42000, 42000, 45.0f}, EditError::too_large()},
      {60000, 2, {21000, 21000, 8, 8, 45.0f}, {}},
  };
  for (const auto& c : cases) {
    auto out = crop::crop_rotate(solid(c.w, c.h, 1, 2, 3), c.op);
    if (c.error) {
      ASSERT_FALSE(out) << c.op.rect_x << "," << c.op.rect_w << " @" << c.op.rotation_deg;
      // A NaN is not equal to itself, so errors that carry the angle are compared by their text.
      if (c.error->kind() == EditError::Kind::RotationOutOfRange)
        EXPECT_EQ(out.error().display(), c.error->display());
      else
        EXPECT_EQ(out.error(), *c.error);
    } else {
      ASSERT_TRUE(out) << c.op.rect_x << "," << c.op.rect_w << " @" << c.op.rotation_deg << ": "
                       << out.error().display();
      EXPECT_EQ(out->width, c.op.rect_w);
      EXPECT_EQ(out->height, c.op.rect_h);
    }
  }
  // The width is w * cos + h * sin rounded up, and the height swaps the two factors. At 45 degrees
  // that is 150 * 0.7071 = 106.07, so 107. At 10 degrees it is 98.48 + 8.68 = 107.16, so 108, by
  // 17.36 + 49.24 = 66.60, so 67.
  EXPECT_EQ(crop::canvas_size(100, 50, 45.0f), (crop::CanvasSize{107, 107}));
  EXPECT_EQ(crop::canvas_size(100, 50, 10.0f), (crop::CanvasSize{108, 67}));
  // An angle this small counts as none; rounding up 100.00004 would otherwise add a column.
  EXPECT_EQ(crop::canvas_size(100, 50, 0.00005f), (crop::CanvasSize{100, 50}));
}

TEST(Crop, WithoutRotationKeepsTheBytes) {
  const RgbaImage in = ramp();
  // A negligible angle must take the path that copies pixels, since interpolation could alter
  // bytes.
  auto whole = crop::crop_rotate(in, CropRotate{0, 0, 256, 1, 0.00005f});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->pixels, in.pixels);
  // The rectangle ends at 255 + 1 = 256, exactly the photo's width, which is still inside.
  auto last = crop::crop_rotate(in, CropRotate{255, 0, 1, 1, 0.0f});
  ASSERT_TRUE(last);
  EXPECT_EQ(px(*last, 0, 0), px(in, 255, 0));
}

TEST(Crop, RotationGeometry) {
  // Top half red, bottom half blue.
  RgbaImage img = solid(100, 50, 0, 0, 255);
  // The length is given explicitly because the literal holds zero bytes, which would end a C
  // string.
  for (std::uint32_t y = 0; y < 25; ++y)
    for (std::uint32_t x = 0; x < 100; ++x) std::memcpy(img.pixels.data() + (y * 100 + x) * 4, "\xff\x00\x00\xff", 4);
  auto out = crop::crop_rotate(img, CropRotate{0, 0, 108, 67, 10.0f});
  ASSERT_TRUE(out);
  // Canvas corners that the turned photo does not cover are transparent black.
  EXPECT_EQ(px(*out, 0, 0), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(px(*out, 107, 66), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  // Clockwise: right of the centre the canvas shows what was above it.
  EXPECT_EQ(px(*out, 90, 33), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(px(*out, 17, 33), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));
  // An opaque photo stays opaque up to its hard rotated edge: alpha is 0 or 255.
  for (std::size_t i = 3; i < out->pixels.size(); i += 4) ASSERT_TRUE(out->pixels[i] == 0 || out->pixels[i] == 255) << i;
  // Two ops in turn: the second's rectangle is in the first one's output.
  auto twice = render_stack({{CropRotate{0, 0, 108, 67, 10.0f}, CropRotate{4, 4, 100, 59, -10.0f}}}, img, nullptr);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->width, 100u);
  EXPECT_EQ(twice->height, 59u);
}

// A canvas position that maps exactly onto the source's last row or column is
// drawn (its neighbour clamped), not left transparent: the centre of a 2 x 2
// photo turned by 45 degrees maps onto its last row.
TEST(Crop, TheLastRowAndColumnAreDrawn) {
  // The canvas side is (2 + 2) * 0.7071 = 2.83 rounded up to 3, so (1, 1) is its centre.
  auto out = crop::crop_rotate(solid(2, 2, 40, 50, 60), CropRotate{0, 0, 3, 3, 45.0f});
  ASSERT_TRUE(out);
  EXPECT_EQ(px(*out, 1, 1), (std::array<std::uint8_t, 4>{40, 50, 60, 255}));
}

// Chained turns by 45 degrees each keep the whole canvas, which doubles the
// pixels at every step: a render keeps at most four times the photo, or the
// photo turned by 45 degrees when that is more (a long, narrow photo
// straightened keeps its whole canvas).
TEST(Render, ChainedTurnsStopAtTheCanvasBound) {
  struct Case {
    const char* what;
    std::uint32_t w, h;
    std::size_t steps;
    bool renders;
  };
  // The 40-pixel square grows to 57 and then 81 a side: 57 * 57 = 3249 fits the bound of 4 * 1600
  // = 6400, and 81 * 81 = 6561 does not. The 400 x 2 photo turns into 285 x 285 = 81225 pixels,
  // far above four times its 800, so the turned size is its bound; the next turn needs 404 x 404.
  // With 10,000 turns the render has to give up at the step that breaks the bound.
  const Case cases[] = {
      {"one turn of a square", 40, 40, 1, true},
      {"two turns of a square: just past four times", 40, 40, 2, false},
      {"10,000 turns", 40, 40, 10'000, false},
      {"a narrow photo turned once keeps its canvas", 400, 2, 1, true},
      {"and turned again does not", 400, 2, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EditStack stack;
    std::uint32_t w = c.w, h = c.h;
    for (std::size_t i = 0; i < c.steps; ++i) {
      const float deg = i % 2 ? -45.0f : 45.0f;
      const crop::CanvasSize canvas = crop::canvas_size(w, h, deg);
      // Each crop takes the full canvas of its own turn, so the next step starts from the largest
      // image possible.
      stack.ops.push_back(CropRotate{0, 0, canvas.width, canvas.height, deg});
      w = canvas.width;
      h = canvas.height;
    }
    auto out = render_stack(stack, solid(c.w, c.h, 9, 9, 9), nullptr);
    ASSERT_EQ(out.has_value(), c.renders);
    if (c.renders) {
      EXPECT_LE(static_cast<std::uint64_t>(out->width) * out->height, crop::max_render_pixels(c.w, c.h));
    } else {
      EXPECT_EQ(out.error(), EditError::larger_than_photo());
      EXPECT_EQ(out.error().display(),
                "crop/rotate result is larger than four times the photo (or the photo turned by 45 degrees)");
    }
  }
}

// A set cancel flag stops the render before its next op.
TEST(Render, ACancelStopsBetweenOps) {
  const EditStack stack{{Adjust{.exposure = 1.0f}, Adjust{.contrast = 0.5f}}};
  auto flag = compute::make_cancel_flag();
  // The same stack first has to pass with the flag present but unset, so the later failure can
  // only come from setting it.
  ASSERT_TRUE(render_stack(stack, solid(4, 4, 1, 2, 3), nullptr, &flag));
  flag->store(true);
  auto stopped = render_stack(stack, solid(4, 4, 1, 2, 3), nullptr, &flag);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), EditError::cancelled());
}

}  // namespace
}  // namespace vornelic::editor
