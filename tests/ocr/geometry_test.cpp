// The detector's geometry and post-process on small probability maps whose
// boxes can be worked out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/ocr/det.h"
#include "core/ocr/geometry.h"

namespace vornelic::ocr {
namespace {

using geometry::convex_hull;
using geometry::min_area_rect;
using geometry::order_clockwise;
using geometry::unclip;

// A map of `w` x `h` at 0 with rectangles filled at a probability.
struct Map {
  std::uint32_t w, h;
  std::vector<float> p;
  Map(std::uint32_t width, std::uint32_t height) : w(width), h(height), p(static_cast<std::size_t>(width) * height) {}
  Map& fill(std::uint32_t x, std::uint32_t y, std::uint32_t bw, std::uint32_t bh, float v) {
    for (std::uint32_t j = y; j < y + bh; ++j)
      for (std::uint32_t i = x; i < x + bw; ++i) p[static_cast<std::size_t>(j) * w + i] = v;
    return *this;
  }
  std::vector<TextBox> boxes(const DbConfig& config = {}) const {
    return det::postprocess(p, w, h, w, 1.0f, 1.0f, h, config);
  }
};

TEST(OcrRegions, FloodFillTakesFourNeighboursInItsOrder) {
  // Two 2x2 blocks touching only at a corner are two regions.
  const std::vector<std::uint8_t> bitmap = {
      1, 1, 0, 0,  //
      1, 1, 0, 0,  //
      0, 0, 1, 1,  //
      0, 0, 1, 1,  //
  };
  const auto regions = geometry::find_regions(bitmap, 4, 4);
  ASSERT_EQ(regions.size(), 2u);
  // Popping appends; neighbours are pushed left, right, up, down.
  EXPECT_EQ(regions[0], (Region{{0, 0}, {0, 1}, {1, 1}, {1, 0}}));
  EXPECT_EQ(regions[1], (Region{{2, 2}, {2, 3}, {3, 3}, {3, 2}}));
}

TEST(OcrGeometry, HullDropsInnerAndCollinearPoints) {
  std::vector<Point> grid;
  for (float y = 0; y < 3; ++y)
    for (float x = 0; x < 3; ++x) grid.push_back({x, y});
  EXPECT_EQ(convex_hull(grid), (std::vector<Point>{{0, 0}, {2, 0}, {2, 2}, {0, 2}, {0, 0}}));
  const std::vector<Point> two = {{3, 1}, {1, 1}, {3, 1}};
  EXPECT_EQ(convex_hull(two), (std::vector<Point>{{1, 1}, {3, 1}}));
}

TEST(OcrGeometry, SmallestRectangleFollowsATurnedShape) {
  // A diamond: its own sides beat the axis-aligned box of twice the area.
  const std::vector<Point> diamond = {{2, 0}, {4, 2}, {2, 4}, {0, 2}};
  const Corners rect = min_area_rect(convex_hull(diamond));
  float area = 0;
  for (int i = 0; i < 4; ++i) area += rect[i].x * rect[(i + 1) % 4].y - rect[(i + 1) % 4].x * rect[i].y;
  EXPECT_NEAR(std::fabs(area) / 2, 8.0f, 1e-4);
  for (const Point& p : rect) {
    const bool is_vertex = std::fabs(p.x - 2) + std::fabs(p.y) < 1e-4 || std::fabs(p.x - 4) + std::fabs(p.y - 2) < 1e-4 ||
                           std::fabs(p.x - 2) + std::fabs(p.y - 4) < 1e-4 || std::fabs(p.x) + std::fabs(p.y - 2) < 1e-4;
    EXPECT_TRUE(is_vertex) << p.x << "," << p.y;
  }
  // Degenerate hulls.
  EXPECT_EQ(min_area_rect(std::vector<Point>{}), (Corners{}));
  const Point p{1, 2}, q{5, 2};
  EXPECT_EQ(min_area_rect(std::vector<Point>{p}), (Corners{p, p, p, p}));
  EXPECT_EQ(min_area_rect(std::vector<Point>{p, q}), (Corners{p, q, q, p}));
}

TEST(OcrGeometry, UnclipMovesEverySideOutByTheSameDistance) {
  // 10 x 4: d = 1.5 * 40 / 28.
  const Corners grown = unclip({Point{0, 0}, {10, 0}, {10, 4}, {0, 4}}, 1.5f);
  const float d = 1.5f * 40 / 28;
  const Corners expected{Point{-d, -d}, {10 + d, -d}, {10 + d, 4 + d}, {-d, 4 + d}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(grown[i].x, expected[i].x, 1e-5);
    EXPECT_NEAR(grown[i].y, expected[i].y, 1e-5);
  }
  const Corners point{Point{3, 3}, {3, 3}, {3, 3}, {3, 3}};
  EXPECT_EQ(unclip(point, 1.5f), point);
}

TEST(OcrGeometry, CornersComeTopLeftFirstClockwise) {
  const Corners shuffled{Point{10, 5}, {0, 5}, {10, 0}, {0, 0}};
  EXPECT_EQ(order_clockwise(shuffled), (Corners{Point{0, 0}, {10, 0}, {10, 5}, {0, 5}}));
  // A turned box: each pair by its own y.
  const Corners turned{Point{1, 4}, {0, 1}, {4, 3}, {3, 0}};
  EXPECT_EQ(order_clockwise(turned), (Corners{Point{0, 1}, {3, 0}, {4, 3}, {1, 4}}));
}

TEST(OcrPostprocess, ABlockBecomesItsExpandedBox) {
  // Pixels x 10..19, y 10..13: a 9 x 3 rectangle, d = 1.5 * 27 / 24 = 1.6875.
  const auto boxes = Map(40, 24).fill(10, 10, 10, 4, 0.9f).boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].points, (std::array<float, 8>{8.3125f, 8.3125f, 20.6875f, 8.3125f, 20.6875f, 14.6875f, 8.3125f,
                                                   14.6875f}));
  EXPECT_FLOAT_EQ(boxes[0].score, 0.9f);
}

TEST(OcrPostprocess, ThresholdsAndSizesAtTheirBoundaries) {
  struct Case {
    const char* name;
    Map map;
    DbConfig config;
    std::size_t boxes;
  };
  const DbConfig half_ratio{0.3f, 0.6f, 0.5f, 3.0f};
  const DbConfig smaller_ratio{0.3f, 0.6f, 0.495f, 3.0f};
  const Case cases[] = {
      {"mean of exactly 0.6 is kept", Map(32, 32).fill(4, 4, 12, 6, 0.6f), {}, 1},
      {"mean below 0.6 is dropped", Map(32, 32).fill(4, 4, 12, 6, 0.59f), {}, 0},
      {"one pixel gives no box", Map(32, 32).fill(5, 5, 1, 1, 1.0f), {}, 0},
      {"a one-pixel line gives no box", Map(64, 32).fill(2, 5, 60, 1, 1.0f), {}, 0},
      {"a short side of 2 is below 3", Map(32, 32).fill(4, 4, 12, 3, 1.0f), {}, 0},
      // A 5 x 5 block is a square of side 4: expanded by ratio 0.5 to exactly 5.
      {"expanded side of exactly 5 is kept", Map(32, 32).fill(4, 4, 5, 5, 1.0f), half_ratio, 1},
      {"expanded side of 4.99 is dropped", Map(32, 32).fill(4, 4, 5, 5, 1.0f), smaller_ratio, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.map.boxes(c.config).size(), c.boxes) << c.name;
}

TEST(OcrPostprocess, TextIsStrictlyAboveTheBinaryThreshold) {
  // A ring at the threshold around a block: at 0.3 the ring is not text, just
  // above it the ring joins the block and the box grows.
  for (const float ring : {0.3f, 0.3000001f}) {
    Map map(40, 40);
    map.fill(8, 8, 20, 12, ring).fill(10, 10, 16, 8, 0.95f);
    const auto boxes = map.boxes({0.3f, 0.3f, 1.5f, 3.0f});
    ASSERT_EQ(boxes.size(), 1u) << ring;
    const float width = boxes[0].points[2] - boxes[0].points[0];
    if (ring == 0.3f) EXPECT_LT(width, 24.0f);
    else EXPECT_GT(width, 24.0f);
  }
}

TEST(OcrPostprocess, CornersAreClampedToTheFullSourceSize) {
  // Touching the right edge; the expansion reaches past it.
  const auto boxes = Map(64, 32).fill(50, 10, 14, 6, 0.9f).boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].points[2], 64.0f);  // top-right x: the full width, not 63
  EXPECT_EQ(boxes[0].points[4], 64.0f);
  // Mapped back through the ratios before clamping.
  const Map small = Map(64, 32).fill(10, 10, 10, 4, 0.9f);
  const auto scaled = det::postprocess(small.p, 64, 32, 128, 0.5f, 0.5f, 64, {});
  ASSERT_EQ(scaled.size(), 1u);
  EXPECT_FLOAT_EQ(scaled[0].points[0], 8.3125f * 2);
  EXPECT_FLOAT_EQ(scaled[0].points[5], 14.6875f * 2);
}

TEST(OcrPostprocess, OverAThousandRegionsKeepsTheLargest) {
  // 1001 blocks on a grid, scanned row by row; one of them smaller than the rest.
  const auto grid = [](std::uint32_t small_index) {
    Map map(7 * 32, 7 * 32);
    std::uint32_t n = 0;
    for (std::uint32_t by = 0; by < 32 && n < 1001; ++by)
      for (std::uint32_t bx = 0; bx < 32 && n < 1001; ++bx, ++n) {
        const std::uint32_t side = n == small_index ? 4 : 5;
        map.fill(bx * 7 + 1, by * 7 + 1, side, side, 0.9f);
      }
    return map;
  };
  const auto top_left_of = [](std::uint32_t n) { return std::pair{(n % 32) * 7 + 1, (n / 32) * 7 + 1}; };
  const auto has_block = [](const std::vector<TextBox>& boxes, std::pair<std::uint32_t, std::uint32_t> at) {
    for (const TextBox& b : boxes)
      if (b.points[0] < at.first && b.points[2] > at.first + 3 && b.points[1] < at.second && b.points[5] > at.second + 3)
        return true;
    return false;
  };
  // The smaller first block goes.
  const auto first_small = grid(0).boxes();
  EXPECT_EQ(first_small.size(), 1000u);
  EXPECT_FALSE(has_block(first_small, top_left_of(0)));
  EXPECT_TRUE(has_block(first_small, top_left_of(1000)));
  // All equal: the one found last goes, and the order of the rest is the scan order.
  const auto equal = grid(5000).boxes();
  EXPECT_EQ(equal.size(), 1000u);
  EXPECT_TRUE(has_block(equal, top_left_of(0)));
  EXPECT_FALSE(has_block(equal, top_left_of(1000)));
  EXPECT_LT(equal[0].points[0], equal[1].points[0]);
}

}  // namespace
}  // namespace vornelic::ocr
