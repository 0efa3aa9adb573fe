/*
 * Checks the subject segmenter step by step with small generated models whose outputs are known in
 * advance. The first tests take the two ends alone: logits to mask bytes, and photo to normalised
 * input tensor. The next run both ends through a model session and compare the mask with values
 * computed here, then feed outputs that must be refused. The last one walks load_segmenter through
 * a missing runtime, a missing model, a truncated model and a good one, and its steps depend on
 * the files left by the steps before.
 */
#include "core/subject/segmenter.h"

#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/download/model_catalogue.h"
#include "tests/support/ml_fixture.h"
#include "tests/support/temp_dir.h"

namespace vornelic::subject {
namespace {

namespace fs = std::filesystem;

// Every pixel has the same grey value and the given alpha; a zero width or height gives no pixels.
util::RgbaImage flat(std::uint32_t w, std::uint32_t h, std::uint8_t v, std::uint8_t alpha = 255) {
  util::RgbaImage img{w, h, {}};
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) img.pixels.insert(img.pixels.end(), {v, v, v, alpha});
  return img;
}

// White inside the ellipse that fills the photo, black outside.
util::RgbaImage ellipse(std::uint32_t w, std::uint32_t h) {
  util::RgbaImage img = flat(w, h, 0);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // Offsets of the pixel's centre from the photo's centre, as fractions of width and height.
      // The limit 0.09 is 0.3 squared, so the half-axes are 0.3 of each side: about 614 and 461
      // pixels in a 2048 x 1536 photo.
      const double u = (x + 0.5) / w - 0.5, v = (y + 0.5) / h - 0.5;
      // Three bytes are filled, so the alpha set by flat() stays 255.
      if (u * u + v * v < 0.09) std::fill_n(img.pixels.begin() + (std::size_t{y} * w + x) * 4, 3, std::uint8_t{255});
    }
  return img;
}

Segmenter generated(std::string_view name) { return Segmenter(testing::test_session("subject", name)); }

// The sigmoid scaled to a byte, worked out apart from the code under test. A logit of 1 gives 255
// / 1.3679 = 186.4, hence 186; a logit of 0 gives 127.5, which std::round takes away from zero to
// 128.
std::uint8_t expected_byte(float logit) {
  return static_cast<std::uint8_t>(std::clamp(std::round(255.0f / (1.0f + std::exp(-logit))), 0.0f, 255.0f));
}

TEST(SubjectLogits, SigmoidBytesAndTheCount) {
  struct Case {
    float logit;
    std::uint8_t byte;
  };
  // 0 gives 127.5, which rounds up; far-off values saturate without overflow.
  const Case cases[] = {{0.0f, 128}, {1e30f, 255}, {-1e30f, 0}, {20.0f, 255}, {-20.0f, 0}, {1.0f, 186}, {-1.0f, 69}};
  for (const auto& c : cases) {
    const std::vector<float> v(4, c.logit);
    auto mask = mask_from_logits(v, 2);
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->pixels[3], c.byte) << c.logit;
  }
  // Six values cannot fill a 2 x 2 mask, so the count is refused.
  const std::vector<float> six(6, 0.0f);
  EXPECT_FALSE(mask_from_logits(six, 2));
  auto order = mask_from_logits(std::vector<float>{-50, 50, 50, -50}, 2);
  ASSERT_TRUE(order);
  EXPECT_EQ(order->pixels, (std::vector<std::uint8_t>{0, 255, 255, 0}));
}

TEST(SubjectInput, SquareEmptyAndAlpha) {
  // The tensor is planar: all red values, then all green, then all blue. in[plane] is therefore
  // the green value of the first pixel, and in[1] the red value of the second.
  const std::size_t plane = kMaskPixels;
  // A square photo is used as it is: every value is the byte's normalisation.
  auto square = flat(kMaskSide, kMaskSide, 0);
  square.pixels[0] = 255;
  // 51 / 255 is exactly 0.2, the green value expected below.
  square.pixels[1] = 51;
  const auto in = input_tensor(square);
  ASSERT_EQ(in.size(), 3 * plane);
  EXPECT_FLOAT_EQ(in[0], (1.0f - 0.485f) / 0.229f);
  EXPECT_FLOAT_EQ(in[plane], (0.2f - 0.456f) / 0.224f);
  EXPECT_FLOAT_EQ(in[1], -0.485f / 0.229f);
  // An empty photo is all zero bytes.
  const auto empty = input_tensor(util::RgbaImage{0, 7, {}});
  EXPECT_FLOAT_EQ(empty[5], -0.485f / 0.229f);
  EXPECT_FLOAT_EQ(empty[2 * plane + 9], -0.406f / 0.225f);
  // Alpha has no say, at any size.
  EXPECT_EQ(input_tensor(flat(300, 200, 90, 255)), input_tensor(flat(300, 200, 90, 0)));
  // Stretched, never cropped: a flat photo of any shape stays flat.
  const auto wide = input_tensor(flat(3000, 20, 200));
  const auto tall = input_tensor(flat(1, 2000, 200));
  // The last value of the red plane belongs to the bottom right corner, where padding would show
  // if the photo were fitted into the square instead of stretched.
  EXPECT_FLOAT_EQ(wide[plane - 1], (200.0f / 255.0f - 0.485f) / 0.229f);
  EXPECT_EQ(wide, tall);
}

// A white ellipse filling a 2048 x 1536 photo comes back as the disc that
// fills the square mask: through the resampler, the normalisation, a model
// reading the red plane and the sigmoid.
TEST(SubjectSegmenter, KnownLogitsInKnownMasksOut) {
  // The ellipse is defined in fractions of each side, so squeezing 2048 x 1536 into a square turns
  // it into a circle of radius 0.3.
  auto disc = generated("red_disc").segment(ellipse(2048, 1536));
  ASSERT_TRUE(disc) << disc.error().message;
  ASSERT_EQ(disc->width, kMaskSide);
  std::size_t wrong = 0;
  for (std::uint32_t y = 0; y < kMaskSide; ++y)
    for (std::uint32_t x = 0; x < kMaskSide; ++x) {
      const double u = (x + 0.5) / kMaskSide - 0.5, v = (y + 0.5) / kMaskSide - 0.5;
      const double r2 = u * u + v * v;
      // A band of 0.004 in the squared radius is about 0.0067 in the radius, or some 7 mask pixels
      // on either side of the edge.
      if (std::abs(r2 - 0.09) < 0.004) continue;  // the resampled edge
      if (disc->pixels[std::size_t{y} * kMaskSide + x] != (r2 < 0.09 ? 255 : 0)) ++wrong;
    }
  EXPECT_EQ(wrong, 0u);

  auto gradient = generated("gradient").segment(flat(10, 10, 0));  // shape [1024, 1024]
  ASSERT_TRUE(gradient) << gradient.error().message;
  // The expected logits climb from -10 in steps of 20 / 1048576. Index 524288 is halfway, where
  // the logit is 0 and the byte 128.
  for (std::size_t k : {std::size_t{0}, std::size_t{1}, std::size_t{524288}, std::size_t{700001}, kMaskPixels - 1})
    EXPECT_EQ(gradient->pixels[k], expected_byte(static_cast<float>(k) * (20.0f / 1048576.0f) - 10.0f)) << k;

  auto extremes = generated("extremes").segment(flat(10, 10, 0));
  ASSERT_TRUE(extremes) << extremes.error().message;
  EXPECT_EQ(extremes->pixels[0], 255);
  EXPECT_EQ(extremes->pixels[1], 0);
  EXPECT_EQ(extremes->pixels[2], 128);
  EXPECT_EQ(extremes->pixels[kMaskPixels - 1], 255);
}

TEST(SubjectSegmenter, MalformedOutputsAreRefused) {
  struct Case {
    const char* model;
    const char* says;
  };
  // 262144 is 512 x 512, a quarter of the values a 1024 x 1024 mask needs. The second message must
  // name the index of the bad value.
  const Case cases[] = {{"small_output", "has 262144 values"}, {"nan", "non-finite value at index 777"}};
  for (const auto& c : cases) {
    const Segmenter s = generated(c.model);
    auto mask = s.segment(flat(4, 4, 9));
    ASSERT_FALSE(mask) << c.model;
    EXPECT_EQ(mask.error().kind, mlrt::ErrorKind::bad_output) << c.model;
    EXPECT_NE(mask.error().message.find(c.says), std::string::npos) << mask.error().message;
    // The session stays usable after a refused output.
    EXPECT_FALSE(s.segment(flat(4, 4, 9)));
  }
}

TEST(SubjectSegmenter, LoadsTheRuntimeBeforeTheModel) {
  testing::TempDir dir;
  const model_download::ModelSet set{dir.path(), {model_catalogue::subject_segmenter()}};
  const fs::path model = dir / model_catalogue::subject_segmenter().file_name;
  {
    // Neither installed, and the model without the runtime: the runtime's failure, by kind.
    testing::ScopedEnv no_runtime("ORT_DYLIB_PATH", (dir / "nothing.so").c_str());
    // The variable names a file that does not exist in the fresh directory, so the runtime cannot
    // load whatever the machine has installed.
    auto neither = load_segmenter(set, {});
    ASSERT_FALSE(neither);
    EXPECT_TRUE(neither.error().is_runtime_failure()) << neither.error().message;
    fs::copy_file(testing::test_model("subject", "gradient"), model);
    auto no_runtime_only = load_segmenter(set, {});
    ASSERT_FALSE(no_runtime_only);
    EXPECT_TRUE(no_runtime_only.error().is_runtime_failure()) << no_runtime_only.error().message;
    // Taken away again, because the next step needs a working runtime with no model.
    fs::remove(model);
  }
  testing::ScopedEnv runtime("ORT_DYLIB_PATH", testing::ort_library().c_str());
  auto missing = load_segmenter(set, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, kModelMissing);
  EXPECT_EQ(missing.error().message.size(), 80u);
  EXPECT_FALSE(missing.error().is_runtime_failure());

  // The first 100 bytes of a real model: the file exists, so this is a load failure and not the
  // missing-model message.
  testing::write_text(model, testing::read_text(testing::test_model("subject", "gradient")).substr(0, 100));
  auto truncated = load_segmenter(set, {});
  ASSERT_FALSE(truncated);
  // rfind with position 0 matches at the start alone, so this is a prefix test.
  EXPECT_EQ(truncated.error().message.rfind("subject segmentation failed: ", 0), 0u) << truncated.error().message;

  // The truncated file is still there; without overwrite_existing the copy would throw.
  fs::copy_file(testing::test_model("subject", "gradient"), model, fs::copy_options::overwrite_existing);
  auto good = load_segmenter(set, {});
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_TRUE((*good)->segment(flat(3, 3, 1)));
}

}  // namespace
}  // namespace vornelic::subject
