// The similarity estimate and the bilinear warp onto the 112 x 112 template.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/faces/align.h"

namespace vornelic::faces::align {
namespace {

util::RgbaImage pattern(std::uint32_t w, std::uint32_t h) {
  util::RgbaImage img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = img.pixels.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      p[0] = static_cast<std::uint8_t>(x), p[1] = static_cast<std::uint8_t>(y), p[2] = static_cast<std::uint8_t>(x + y);
      p[3] = 255;
    }
  return img;
}

std::array<float, 10> landmarks_of(const std::array<Point, 5>& pts, float scale, float dx, float dy) {
  std::array<float, 10> lm;
  for (std::size_t i = 0; i < 5; ++i) lm[2 * i] = pts[i].x * scale + dx, lm[2 * i + 1] = pts[i].y * scale + dy;
  return lm;
}

TEST(EstimateSimilarity, RecoversScaleAndShift) {
  std::array<Point, 5> src;
  for (std::size_t i = 0; i < 5; ++i) src[i] = {kTemplate[i].x * 2 + 10, kTemplate[i].y * 2 + 20};
  const auto t = estimate_similarity(src, kTemplate);
  ASSERT_TRUE(t);
  EXPECT_NEAR(t->a, 0.5f, 1e-6f);
  EXPECT_NEAR(t->d, 0.5f, 1e-6f);
  EXPECT_NEAR(t->b, 0.0f, 1e-6f);
  EXPECT_NEAR(t->c, 0.0f, 1e-6f);
  EXPECT_NEAR(t->tx, -5.0f, 1e-4f);
  EXPECT_NEAR(t->ty, -10.0f, 1e-4f);
  // A quarter turn: (x, y) -> (-y, x) is b = -1, c = 1.
  std::array<Point, 3> from = {{{0, 0}, {1, 0}, {0, 1}}}, to = {{{0, 0}, {0, 1}, {-1, 0}}};
  const auto r = estimate_similarity(from, to);
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->a, 0.0f, 1e-6f);
  EXPECT_NEAR(r->b, -1.0f, 1e-6f);
  EXPECT_NEAR(r->c, 1.0f, 1e-6f);
}

TEST(EstimateSimilarity, RefusesDegenerateLists) {
  const std::array<Point, 5> same = {{{3, 4}, {3, 4}, {3, 4}, {3, 4}, {3, 4}}};
  EXPECT_FALSE(estimate_similarity(same, kTemplate));
  EXPECT_FALSE(estimate_similarity(std::span(kTemplate).first(1), std::span(kTemplate).first(1)));
  EXPECT_FALSE(estimate_similarity(std::span(kTemplate).first(4), kTemplate));
  std::array<Point, 5> nan = kTemplate;
  nan[2].x = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(estimate_similarity(nan, kTemplate));
}

TEST(AlignFace, TemplateLandmarksCopyThePixels) {
  const auto img = pattern(200, 150);
  const auto lm = landmarks_of(kTemplate, 1, 0, 0);
  const auto face = align_face(img, lm);
  ASSERT_TRUE(face);
  ASSERT_EQ(face->width, 112u);
  ASSERT_EQ(face->height, 112u);
  // The identity up to rounding of the estimate: every pixel within one step.
  for (std::uint32_t y = 0; y < 112; y += 5)
    for (std::uint32_t x = 0; x < 112; x += 7)
      for (int c = 0; c < 3; ++c) ASSERT_NEAR(face->pixel(x, y)[c], img.pixel(x, y)[c], 1) << x << "," << y;
}

TEST(AlignFace, HalfScaleSamplesBetweenPixelsAndBlackOutside) {
  // The face twice the template's size, shifted: output (X, Y) reads source
  // (2X + 10, 2Y + 20).
  const auto img = pattern(250, 250);
  const auto face = align_face(img, landmarks_of(kTemplate, 2, 10, 20));
  ASSERT_TRUE(face);
  EXPECT_NEAR(face->pixel(0, 0)[0], 10, 1);
  EXPECT_NEAR(face->pixel(0, 0)[1], 20, 1);
  EXPECT_NEAR(face->pixel(50, 40)[0], 110, 1);
  EXPECT_NEAR(face->pixel(50, 40)[1], 100, 1);
  // Source row 2 * 111 + 20 = 242 is inside; a face at the border is not.
  const auto edge = align_face(img, landmarks_of(kTemplate, 2, 100, 100));
  ASSERT_TRUE(edge);
  const auto* outside = edge->pixel(111, 111);  // reads (322, 322)
  EXPECT_EQ(outside[0], 0);
  EXPECT_EQ(outside[1], 0);
  EXPECT_EQ(outside[2], 0);
  EXPECT_EQ(outside[3], 255);
}

TEST(AlignFace, PartlyOutsideNeighboursDarkenTheEdge) {
  // Half a pixel past the right edge: one neighbour of two is black.
  util::RgbaImage white{4, 4, std::vector<std::uint8_t>(64, 255)};
  std::array<Point, 5> src;
  // Source = template shifted so that output X = 0 reads source x = 3.5.
  for (std::size_t i = 0; i < 5; ++i) src[i] = {kTemplate[i].x + 3.5f, kTemplate[i].y};
  std::array<float, 10> lm;
  for (std::size_t i = 0; i < 5; ++i) lm[2 * i] = src[i].x, lm[2 * i + 1] = src[i].y;
  const auto face = align_face(white, lm);
  ASSERT_TRUE(face);
  EXPECT_NEAR(face->pixel(0, 0)[0], 128, 1);
  EXPECT_EQ(face->pixel(5, 0)[0], 0);
}

TEST(AlignFace, DegenerateLandmarksGiveNothing) {
  const auto img = pattern(50, 50);
  std::array<float, 10> same;
  same.fill(7.0f);
  EXPECT_FALSE(align_face(img, same));
}

}  // namespace
}  // namespace vornelic::faces::align
