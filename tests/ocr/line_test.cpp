// Text-line recognition's pure parts: the quad crop, the recogniser's input,
// greedy CTC and the dictionary.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/ocr/ctc.h"
#include "core/ocr/rec.h"

namespace vornelic::ocr {
namespace {

// Each pixel tells where it is: red x, green y, blue x + y, alpha 255.
util::RgbaImage coordinates(std::uint32_t w, std::uint32_t h) {
  util::RgbaImage img{w, h, {}};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      img.pixels.insert(img.pixels.end(),
                        {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(x + y), 255});
  return img;
}

std::array<float, 8> rect(float x, float y, float w, float h) { return {x, y, x + w, y, x + w, y + h, x, y + h}; }

TEST(OcrCrop, SizesAndTurning) {
  const util::RgbaImage img = coordinates(200, 200);
  struct Case {
    std::array<float, 8> quad;
    std::uint32_t w, h;
  };
  const Case cases[] = {
      {rect(10, 10, 100, 30), 100, 30},  // 30 / 100 < 1.5: as it is
      {rect(10, 10, 20, 30), 30, 20},    // 30 / 20 = 1.5: turned
      {rect(10, 10, 20, 29), 20, 29},
      {{5, 5, 5, 5, 5, 5, 5, 5}, 1, 1},  // one point
      // Sides of different lengths: the longer of each pair.
      {{10, 10, 50, 12, 52, 40, 8, 30}, 45, 28},
  };
  for (const Case& c : cases) {
    const util::RgbaImage crop = rec::crop_quad(img, c.quad);
    EXPECT_EQ(crop.width, c.w) << c.quad[2];
    EXPECT_EQ(crop.height, c.h) << c.quad[2];
  }
}

TEST(OcrCrop, PixelCentresMapToPixelCentres) {
  const util::RgbaImage img = coordinates(100, 80);
  const util::RgbaImage crop = rec::crop_quad(img, rect(10, 5, 40, 20));
  for (std::uint32_t y = 0; y < crop.height; ++y)
    for (std::uint32_t x = 0; x < crop.width; ++x) {
      ASSERT_EQ(crop.pixel(x, y)[0], 10 + x);
      ASSERT_EQ(crop.pixel(x, y)[1], 5 + y);
    }
  // A tall crop is turned a quarter anticlockwise: the quad's top-right corner
  // comes to the top-left.
  const util::RgbaImage tall = rec::crop_quad(img, rect(30, 10, 10, 40));
  ASSERT_EQ(tall.width, 40u);
  ASSERT_EQ(tall.height, 10u);
  EXPECT_EQ(tall.pixel(0, 0)[0], 39);
  EXPECT_EQ(tall.pixel(0, 0)[1], 10);
  EXPECT_EQ(tall.pixel(39, 9)[0], 30);
  EXPECT_EQ(tall.pixel(39, 9)[1], 49);
}

TEST(OcrCrop, DegenerateQuadsFallBackToTheBoundingBox) {
  const util::RgbaImage img = coordinates(20, 20);
  // Four equal corners: one pixel sampled half a pixel up and left of them.
  const util::RgbaImage dot = rec::crop_quad(img, {5, 5, 5, 5, 5, 5, 5, 5});
  EXPECT_EQ(dot.pixel(0, 0)[0], 5);  // red between 4 and 5, rounded half away from zero
  EXPECT_EQ(dot.pixel(0, 0)[2], 9);  // blue: 8, 9, 9, 10 around (4.5, 4.5)
  // Collinear corners and numbers that are not numbers still give a crop.
  const util::RgbaImage line = rec::crop_quad(img, {2, 2, 12, 2, 12, 2, 2, 2});
  EXPECT_EQ(line.width, 10u);
  EXPECT_EQ(line.height, 1u);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const util::RgbaImage bad = rec::crop_quad(img, {nan, 0, 4, 0, 4, 4, 0, 4});
  EXPECT_GE(bad.width, 1u);
  // Corners outside the image sample its edge.
  const util::RgbaImage outside = rec::crop_quad(img, rect(-10, -10, 5, 5));
  EXPECT_EQ(outside.pixel(0, 0)[0], 0);
}

TEST(OcrLineInput, WidthRuleAndPadding) {
  struct Case {
    std::uint32_t w, h, target, tensor;
  };
  const Case cases[] = {
      {100, 30, 160, 320},
      {5000, 10, 4096, 4096},
      {1, 200, 1, 320},
      {400, 48, 400, 400},
  };
  for (const Case& c : cases) {
    util::RgbaImage line{c.w, c.h, std::vector<std::uint8_t>(static_cast<std::size_t>(c.w) * c.h * 4, 255)};
    const rec::LineInput in = rec::preprocess(line);
    EXPECT_EQ(rec::target_width(c.w, c.h), c.target) << c.w << "x" << c.h;
    ASSERT_EQ(in.tensor_width, c.tensor) << c.w << "x" << c.h;
    ASSERT_EQ(in.values.size(), static_cast<std::size_t>(48) * c.tensor * 3);
    // White is 1.0 where the line is, padding 0.0 after it.
    EXPECT_EQ(in.values[c.target - 1], 1.0f);
    if (c.target < c.tensor) {
      EXPECT_EQ(in.values[c.target], 0.0f);
    }
    EXPECT_EQ(in.values[2 * 48 * c.tensor + 47 * c.tensor + c.tensor - 1], c.target < c.tensor ? 0.0f : 1.0f);
  }
}

TEST(OcrLineInput, PlanesAreBlueGreenRed) {
  util::RgbaImage line{96, 48, {}};
  for (int i = 0; i < 96 * 48; ++i) line.pixels.insert(line.pixels.end(), {255, 0, 51, 255});
  const rec::LineInput in = rec::preprocess(line);
  const std::size_t plane = 48 * 320;
  EXPECT_FLOAT_EQ(in.values[0], (51 / 255.0f - 0.5f) * 2);
  EXPECT_FLOAT_EQ(in.values[plane], -1.0f);
  EXPECT_FLOAT_EQ(in.values[2 * plane], 1.0f);
}

// Rows of one step each, the given class at `hot` and the rest at `cold`.
std::vector<float> steps_of(const std::vector<std::size_t>& winners, std::size_t classes,
                            const std::vector<float>& hot) {
  std::vector<float> v(winners.size() * classes, 0.01f);
  for (std::size_t t = 0; t < winners.size(); ++t) v[t * classes + winners[t]] = hot[t];
  return v;
}

TEST(OcrCtc, RepeatsCollapseUnlessABlankSeparatesThem) {
  const std::vector<std::string> dict = {"", "a", "b", "c", "d", "e", " "};
  const std::vector<float> hot = {0.9f, 0.8f, 0.7f, 0.6f, 0.5f, 0.4f};
  const auto values = steps_of({5, 5, 0, 5, 3, 3}, 7, hot);
  const auto reading = ctc::greedy_decode(values, 6, 7, dict);
  ASSERT_TRUE(reading.has_value()) << reading.error();
  ASSERT_TRUE(reading->has_value());
  EXPECT_EQ((*reading)->text, "eec");
  EXPECT_FLOAT_EQ((*reading)->confidence, (0.9f + 0.6f + 0.5f) / 3);
}

TEST(OcrCtc, EntriesOfSeveralCharactersAndNothingEmitted) {
  const std::vector<std::string> dict = {"", "ß", "ab", " "};
  const auto two = ctc::greedy_decode(steps_of({2, 0, 1, 3}, 4, {1, 1, 1, 1}), 4, 4, dict);
  ASSERT_TRUE(two.has_value() && two->has_value());
  EXPECT_EQ((*two)->text, "abß ");
  const auto blank = ctc::greedy_decode(steps_of({0, 0, 0}, 4, {1, 1, 1}), 3, 4, dict);
  ASSERT_TRUE(blank.has_value());
  EXPECT_FALSE(blank->has_value());
  const auto none = ctc::greedy_decode({}, 0, 4, dict);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(OcrCtc, FirstMaximumWinsAndNaNNever) {
  const std::vector<std::string> dict = {"", "a", "b", " "};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Ties go to the first class; a NaN beside a value loses.
  const std::vector<float> values = {0.2f, 0.4f, 0.4f, 0.0f,  //
                                     nan, 0.1f, 0.3f, 0.0f};
  const auto r = ctc::greedy_decode(values, 2, 4, dict);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->text, "ab");
}

TEST(OcrCtc, SizesThatDisagreeAreErrors) {
  const std::vector<std::string> dict(96, "x");
  const auto classes = ctc::greedy_decode(std::vector<float>(97 * 2), 2, 97, dict);
  ASSERT_FALSE(classes.has_value());
  EXPECT_EQ(classes.error(), "recognizer emits 97 classes but the dictionary has 96");
  const auto count = ctc::greedy_decode(std::vector<float>(96 * 2 - 1), 2, 96, dict);
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error(), "recognizer output has 191 values, expected 2 \u00d7 96");
}

TEST(OcrDictionary, LinesBetweenBlankAndSpace) {
  const std::vector<std::string> four = {"", "a", "b", " "};
  EXPECT_EQ(rec::dictionary_from_metadata("a\nb\n"), four);
  EXPECT_EQ(rec::dictionary_from_metadata("a\r\nb"), four);
  EXPECT_EQ(rec::dictionary_from_metadata("a\n\nb"), (std::vector<std::string>{"", "a", "", "b", " "}));
  EXPECT_EQ(rec::dictionary_from_metadata(""), (std::vector<std::string>{"", " "}));
  // A carriage return alone is part of its entry.
  EXPECT_EQ(rec::dictionary_from_metadata("a\rb"), (std::vector<std::string>{"", "a\rb", " "}));
}

}  // namespace
}  // namespace vornelic::ocr
