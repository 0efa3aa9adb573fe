#pragma once
// The detector's geometry: 4-connected text regions of a probability map, their
// convex hull, the smallest rectangle around it, its expansion and the corner
// order. All on f32 points in the map's pixels; sorts use the IEEE-754 total
// order and are stable, so equal inputs give equal boxes on every machine.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace vornelic::ocr {

struct Point {
  float x = 0;
  float y = 0;
  bool operator==(const Point&) const = default;
};

using Corners = std::array<Point, 4>;

// The detector's post-process settings; the engine uses exactly these defaults.
struct DbConfig {
  float binary_threshold = 0.3f;  // a pixel above it is text
  float box_threshold = 0.6f;     // least mean probability of a kept box
  float unclip_ratio = 1.5f;      // factor of the expansion distance
  float min_size = 3.0f;          // least side before expansion (after: min_size + 2)
};

// One detected box in the source image's pixels: x0, y0 … x3, y3, corners
// top-left, top-right, bottom-right, bottom-left; score is the mean probability
// inside the box before its expansion.
struct TextBox {
  std::array<float, 8> points{};
  float score = 0;
  bool operator==(const TextBox&) const = default;
};

struct PixelPos {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  bool operator==(const PixelPos&) const = default;
};

// The pixels of one 4-connected area, in the order the flood fill reached them.
using Region = std::vector<PixelPos>;

}  // namespace vornelic::ocr

namespace vornelic::ocr::geometry {

// Regions of the set pixels (bitmap is width * height, row-major, non-zero =
// text), in the order their first pixels are met scanning rows from the top.
std::vector<Region> find_regions(std::span<const std::uint8_t> bitmap, std::uint32_t width, std::uint32_t height);

// At most one box per region, in region order; the probability map is
// map_w * map_h; corners go back to the source by the ratios and are clamped to
// [0, source_w] x [0, source_h].
std::vector<TextBox> boxes_from_regions(const std::vector<Region>& regions, std::span<const float> probabilities,
                                        std::uint32_t map_w, std::uint32_t map_h, std::uint32_t source_w,
                                        std::uint32_t source_h, float ratio_w, float ratio_h, const DbConfig& config);

// Monotone chain without collinear points; the hull starts and ends at the
// point that sorts first. Fewer than 3 distinct points come back as they are.
std::vector<Point> convex_hull(std::span<const Point> points);
// The rectangle of least area around the hull (first edge wins ties).
Corners min_area_rect(std::span<const Point> hull);
// Every side moved outward by ratio * area / perimeter; still a rectangle.
Corners unclip(const Corners& rect, float ratio);
// Top-left, top-right, bottom-right, bottom-left.
Corners order_clockwise(const Corners& corners);

}  // namespace vornelic::ocr::geometry
