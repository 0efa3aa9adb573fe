#include <gtest/gtest.h>

#include <cmath>

#include "core/faces/crop_rect.h"

namespace vornelic::faces {
namespace {

TEST(CropRect, SquareAroundTheBoxInsideTheImage) {
  const double nan = std::nan("");
  struct Case {
    const char* name;
    double x, y, w, h;
    std::uint32_t W, H;
    CropRect expected;
  } cases[] = {
      {"shifted left and down into the image", 0.9, 0.1, 0.2, 0.2, 1000, 800, {600, 0, 400, 400}},
      {"larger than half the image", 0.1, 0.1, 0.8, 0.8, 1000, 800, {100, 0, 800, 800}},
      {"centred", 0.45, 0.45, 0.1, 0.1, 1000, 1000, {400, 400, 200, 200}},
      {"empty image", 0.1, 0.1, 0.1, 0.1, 0, 100, {0, 0, 0, 0}},
      {"zero box keeps one pixel", 0.5, 0.5, 0, 0, 100, 100, {50, 50, 1, 1}},
      {"NaN width uses the height", 0.5, 0.5, nan, 0.1, 100, 100, {80, 45, 20, 20}},
      {"a 30000 x 200 panorama", 0.5, 0.0, 0.01, 1.0, 30000, 200, {15050, 0, 200, 200}},
  };
  for (const auto& c : cases) EXPECT_EQ(crop_rect(c.x, c.y, c.w, c.h, c.W, c.H), c.expected) << c.name;
}

TEST(CropRect, DecodeEdge) {
  EXPECT_EQ(crop_decode_edge(0.1, 0.05), 2560u);
  EXPECT_EQ(crop_decode_edge(0.6, 0.2), 512u);
  EXPECT_EQ(crop_decode_edge(0, 0), 4294967295u);
  EXPECT_EQ(crop_decode_edge(1e-12, 0), 4294967295u);
}

}  // namespace
}  // namespace vornelic::faces
