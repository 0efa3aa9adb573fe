// Letterbox, input tensor, anchor decoding and suppression of the face detector,
// checked number by number on plain arrays.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/faces/detection.h"
#include "core/thumb_cache/resample.h"

namespace vornelic::faces {
namespace {

util::RgbaImage gradient(std::uint32_t w, std::uint32_t h) {
  util::RgbaImage img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = img.pixels.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      p[0] = static_cast<std::uint8_t>(x * 7 + y), p[1] = static_cast<std::uint8_t>(y * 3), p[2] = static_cast<std::uint8_t>(x ^ y);
      p[3] = 0;  // alpha never reaches the tensor
    }
  return img;
}

constexpr std::size_t kPlane = 640 * 640;
float at(const DetectorInput& in, int c, std::uint32_t x, std::uint32_t y) {
  return in.tensor[c * kPlane + static_cast<std::size_t>(y) * 640 + x];
}

TEST(Letterbox, ScaleAndSize) {
  struct Case {
    std::uint32_t w, h;
    float scale;
    std::uint32_t nw, nh;
  } cases[] = {
      {640, 480, 1.0f, 640, 480},
      {320, 240, 2.0f, 640, 480},
      {4000, 3000, 0.16f, 640, 480},
      {480, 640, 1.0f, 480, 640},
      {30000, 200, 640.0f / 30000, 640, 4},  // a panorama keeps a sliver
      {1, 1, 640.0f, 640, 640},
  };
  for (const auto& c : cases) {
    const Letterbox b = letterbox(c.w, c.h);
    EXPECT_FLOAT_EQ(b.scale, c.scale) << c.w << "x" << c.h;
    EXPECT_EQ(b.width, c.nw) << c.w << "x" << c.h;
    EXPECT_EQ(b.height, c.nh) << c.w << "x" << c.h;
  }
  EXPECT_EQ(letterbox(0, 480).width, 0u);
}

TEST(DetectorInput, ExactSizeIsCopiedTopLeftAndNormalised) {
  const auto img = gradient(640, 480);
  const auto in = detector_input(img);
  ASSERT_EQ(in.tensor.size(), 3 * kPlane);
  EXPECT_EQ(in.scale, 1.0f);
  for (std::uint32_t y : {0u, 17u, 479u})
    for (std::uint32_t x : {0u, 311u, 639u})
      for (int c = 0; c < 3; ++c)
        EXPECT_EQ(at(in, c, x, y), (static_cast<float>(img.pixel(x, y)[c]) - 127.5f) * 0.0078125f);
  EXPECT_EQ(at(in, 0, 0, 0), -127.5f / 128);  // red 0
  for (std::uint32_t y = 480; y < 640; ++y)
    for (int c = 0; c < 3; ++c) ASSERT_EQ(at(in, c, 5, y), 0.0f) << y;
}

TEST(DetectorInput, ResizedWithTheTriangleFilter) {
  const auto img = gradient(320, 240);
  const auto in = detector_input(img);
  const auto up = thumb_cache::resize(img, 640, 480, thumb_cache::Filter::Triangle);
  EXPECT_EQ(in.scale, 2.0f);
  for (std::uint32_t y = 0; y < 480; y += 37)
    for (std::uint32_t x = 0; x < 640; x += 41)
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(at(in, c, x, y), (static_cast<float>(up.pixel(x, y)[c]) - 127.5f) * 0.0078125f);
  EXPECT_EQ(at(in, 1, 10, 500), 0.0f);
  // Triangle upscale by 2: weights 3/4 and 1/4 of the nearer and farther
  // source pixel, the edges taking only their own.
  util::RgbaImage two{2, 1, {0, 0, 0, 255, 200, 100, 40, 255}};
  const auto t = thumb_cache::resize(two, 4, 2, thumb_cache::Filter::Triangle);
  EXPECT_EQ(t.pixel(0, 0)[0], 0);
  EXPECT_EQ(t.pixel(1, 0)[0], 50);
  EXPECT_EQ(t.pixel(2, 0)[0], 150);
  EXPECT_EQ(t.pixel(3, 0)[0], 200);
}

TEST(DetectorInput, DegenerateImagesGiveAnEmptyFrame) {
  for (auto [w, h] : {std::pair{0u, 0u}, {0u, 480u}, {30000u, 1u}}) {
    util::RgbaImage img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 200)};
    const auto in = detector_input(img);
    ASSERT_EQ(in.tensor.size(), 3 * kPlane);
    for (float v : in.tensor) ASSERT_EQ(v, 0.0f) << w << "x" << h;
  }
}

// Nine zeroed outputs of the right sizes, scores below the threshold.
struct Outputs {
  std::array<std::vector<float>, 9> v;
  Outputs() {
    for (std::size_t i = 0; i < 3; ++i) {
      const auto a = anchors_for_stride(kDetectorStrides[i]);
      v[i].assign(a, 0.0f);
      v[i + 3].assign(4 * a, 0.0f);
      v[i + 6].assign(10 * a, 0.0f);
    }
  }
  std::array<std::span<const float>, 9> spans() const {
    std::array<std::span<const float>, 9> s;
    for (std::size_t i = 0; i < 9; ++i) s[i] = v[i];
    return s;
  }
  void anchor(std::size_t stride_index, std::size_t k, float score, std::array<float, 4> d,
              std::array<float, 10> kps = {}) {
    v[stride_index][k] = score;
    for (std::size_t i = 0; i < 4; ++i) v[stride_index + 3][4 * k + i] = d[i];
    for (std::size_t i = 0; i < 10; ++i) v[stride_index + 6][10 * k + i] = kps[i];
  }
};

TEST(DecodeDetections, AnchorsInStrideUnitsAroundCellCorners) {
  Outputs o;
  // Stride 8, k = 161: cell 80 is column 0 of row 1, centre (0, 8).
  o.anchor(0, 161, 0.9f, {1, 1, 2, 3}, {0.5f, 0.5f, 1, 1, 1.5f, 1.5f, 0, 2, 2, 2});
  // Stride 32, k = 2 * (3 * 20 + 4) + 1: cell column 4, row 3, second anchor.
  o.anchor(2, 129, 0.7f, {0.5f, 0.25f, 0.5f, 0.75f});
  const auto found = decode_detections(o.spans(), 2.0f);
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_EQ(found->size(), 2u);
  const FaceDetection& a = (*found)[0];
  // ((0 - 1) * 8, (1 - 1) * 8) to ((0 + 2) * 8, (1 + 3) * 8), then / 2.
  EXPECT_EQ(a.x, -4.0f);
  EXPECT_EQ(a.y, 0.0f);
  EXPECT_EQ(a.w, 12.0f);
  EXPECT_EQ(a.h, 16.0f);
  const std::array<float, 10> lm = {2, 6, 4, 8, 6, 10, 0, 12, 8, 12};
  EXPECT_EQ(a.landmarks, lm);
  EXPECT_EQ(a.score, 0.9f);
  const FaceDetection& b = (*found)[1];
  EXPECT_EQ(b.x, (4 - 0.5f) * 32 / 2);
  EXPECT_EQ(b.y, (3 - 0.25f) * 32 / 2);
  EXPECT_EQ(b.w, 32.0f / 2);
  EXPECT_EQ(b.h, 32.0f / 2);
}

TEST(DecodeDetections, ScoreThresholdIsInclusive) {
  Outputs o;
  o.anchor(0, 0, 0.5f, {1, 1, 1, 1});
  o.anchor(1, 500, std::nextafter(0.5f, 0.0f), {1, 1, 1, 1});
  const auto found = decode_detections(o.spans(), 1.0f);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].x, -8.0f);
}

TEST(DecodeDetections, CountChecksNameTheFirstMismatch) {
  struct Case {
    std::size_t output;
    std::size_t size;
    std::string text;
  } cases[] = {
      {0, 12799, "`scores` output for grid 80 has 12799 values, expected 12800"},
      {3, 12800, "`bbox` output for grid 80 has 12800 values, expected 51200"},
      {7, 0, "`kps` output for grid 40 has 0 values, expected 32000"},
      {2, 801, "`scores` output for grid 20 has 801 values, expected 800"},
  };
  for (const auto& c : cases) {
    Outputs o;
    o.v[c.output].assign(c.size, 0.0f);
    const auto found = decode_detections(o.spans(), 1.0f);
    ASSERT_FALSE(found) << c.text;
    EXPECT_EQ(found.error().display(), "inference error: " + c.text);
  }
  Outputs o;  // the stride-8 boxes are checked before the stride-16 scores
  o.v[3].assign(1, 0.0f);
  o.v[1].assign(1, 0.0f);
  EXPECT_EQ(decode_detections(o.spans(), 1.0f).error().text, "`bbox` output for grid 80 has 1 values, expected 51200");
}

FaceDetection box(float x, float y, float w, float h, float score) {
  FaceDetection d;
  d.x = x, d.y = y, d.w = w, d.h = h, d.score = score;
  return d;
}

TEST(Nms, GreedyByScoreWithInclusiveThreshold) {
  // b overlaps a with IoU 0.4 exactly (inter 40, union 100), c with 0.25.
  const auto a = box(0, 0, 10, 7, 0.9f);
  const auto b = box(0, 3, 10, 7, 0.8f);
  const auto c = box(0, 5.6f, 10, 7, 0.7f);
  const auto kept = nms({c, b, a}, 0.4f);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], a);
  EXPECT_EQ(kept[1], c);
}

TEST(Nms, TiesKeepTheirOrderAndNanRanksLast) {
  const auto a = box(0, 0, 10, 10, 0.8f);
  const auto b = box(100, 0, 10, 10, 0.8f);
  const auto n = box(200, 0, 10, 10, std::numeric_limits<float>::quiet_NaN());
  const auto kept = nms({n, a, b}, 0.4f);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].x, 0.0f);
  EXPECT_EQ(kept[1].x, 100.0f);
  EXPECT_TRUE(std::isnan(kept[2].score));
  // An empty box overlaps nothing.
  EXPECT_EQ(nms({a, box(0, 0, 0, 0, 0.1f)}, 0.4f).size(), 2u);
}

}  // namespace
}  // namespace vornelic::faces
