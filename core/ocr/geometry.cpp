/*
 * Finds text areas in a thresholded map and fits a scored rectangle to each. find_regions gives
 * the areas, which a caller may reorder or cut; boxes_from_regions then takes each one through
 * hull, rectangle, score, expansion and corner order, dropping it at the first test it fails.
 * Nothing is kept between calls, and coordinates are pixel positions of the map until the last
 * steps divide them by the ratios.
 */
#include "core/ocr/geometry.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstddef>

namespace vornelic::ocr::geometry {
namespace {

constexpr float kEpsilon = 1.1920929e-7f;  // f32 machine epsilon

// Orders NaN and -0 too; a plain < with NaN would break the ordering std::stable_sort relies on.
bool total_less(float a, float b) { return std::strong_order(a, b) < 0; }

bool by_x_then_y(const Point& a, const Point& b) {
  if (std::strong_order(a.x, b.x) != 0) return total_less(a.x, b.x);
  return total_less(a.y, b.y);
}

// Twice the signed area of triangle a, b, p: 0 when the three are in line, and the sign tells the
// side of a -> b on which p lies.
float cross(const Point& a, const Point& b, const Point& p) {
  return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
}

float length(float dx, float dy) { return std::sqrt(dx * dx + dy * dy); }
float distance(const Point& a, const Point& b) { return length(b.x - a.x, b.y - a.y); }

// Needs the corners in order round the outline; the absolute value makes either direction do.
float shoelace_area(const Corners& c) {
  float sum = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const Point& a = c[i];
    const Point& b = c[(i + 1) % 4];
    sum += a.x * b.y - b.x * a.y;
  }
  return std::fabs(sum) / 2;
}

float shorter_side(const Corners& c) { return std::min(distance(c[0], c[1]), distance(c[1], c[2])); }

// The mean probability over the map pixels inside the rectangle, looked at only
// within the rectangle's pixel window.
float box_score(const Corners& c, std::span<const float> probabilities, std::uint32_t map_w, std::uint32_t map_h) {
  float min_x = c[0].x, max_x = c[0].x, min_y = c[0].y, max_y = c[0].y;
  for (const Point& p : c) {
    min_x = std::min(min_x, p.x);
    max_x = std::max(max_x, p.x);
    min_y = std::min(min_y, p.y);
    max_y = std::max(max_y, p.y);
  }
  // Clamps to 0 … size - 1 so that the probability index stays within the map.
  const auto bound = [](float v, std::uint32_t size) {
    const double last = static_cast<double>(size) - 1;
    return static_cast<std::int64_t>(std::clamp(static_cast<double>(v), 0.0, last));
  };
  const std::int64_t x0 = bound(std::floor(min_x), map_w), x1 = bound(std::ceil(max_x), map_w);
  const std::int64_t y0 = bound(std::floor(min_y), map_h), y1 = bound(std::ceil(max_y), map_h);
  double sum = 0;
  std::uint64_t inside = 0;
  for (std::int64_t y = y0; y <= y1; ++y) {
    for (std::int64_t x = x0; x <= x1; ++x) {
      const Point p{static_cast<float>(x), static_cast<float>(y)};
      // The corners may run either way round, so a pixel is inside when it lies on one and the
      // same side of all four edges; the tolerance keeps pixels on an edge.
      bool all_low = true, all_high = true;
      for (std::size_t k = 0; k < 4; ++k) {
        // (y - a.y)(b.x - a.x) - (x - a.x)(b.y - a.y) for the edge a -> b.
        const float ck = cross(c[k], c[(k + 1) % 4], p);
        all_low = all_low && ck <= 1e-6f;
        all_high = all_high && ck >= -1e-6f;
      }
      if (all_low || all_high) {
        sum += probabilities[static_cast<std::size_t>(y) * map_w + static_cast<std::size_t>(x)];
        ++inside;
      }
    }
  }
  return inside == 0 ? 0.0f : static_cast<float>(sum / static_cast<double>(inside));
}

}  // namespace

std::vector<Region> find_regions(std::span<const std::uint8_t> bitmap, std::uint32_t width, std::uint32_t height) {
  std::vector<Region> regions;
  std::vector<std::uint8_t> taken(bitmap.size(), 0);
  std::vector<PixelPos> stack;
  const auto index = [width](std::uint32_t x, std::uint32_t y) { return static_cast<std::size_t>(y) * width + x; };
  const auto push = [&](std::uint32_t x, std::uint32_t y) {
    const std::size_t i = index(x, y);
    if (bitmap[i] && !taken[i]) {
      // Marked when pushed, not when popped, so a pixel with several set neighbours enters the
      // stack once.
      taken[i] = 1;
      stack.push_back({x, y});
    }
  };
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      if (!bitmap[index(x, y)] || taken[index(x, y)]) continue;
      Region region;
      push(x, y);
      while (!stack.empty()) {
        const PixelPos p = stack.back();
        stack.pop_back();
        region.push_back(p);
        // The tests come before the arithmetic because x - 1 at 0 would wrap round. Diagonal
        // neighbours are not tried, so areas touching at a corner stay apart.
        if (p.x > 0) push(p.x - 1, p.y);
        if (p.x + 1 < width) push(p.x + 1, p.y);
        if (p.y > 0) push(p.x, p.y - 1);
        if (p.y + 1 < height) push(p.x, p.y + 1);
      }
      regions.push_back(std::move(region));
    }
  }
  return regions;
}

std::vector<Point> convex_hull(std::span<const Point> points) {
  std::vector<Point> sorted(points.begin(), points.end());
  std::stable_sort(sorted.begin(), sorted.end(), by_x_then_y);
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  if (sorted.size() < 3) return sorted;
  // Keeps a middle point only while its cross is positive: for (0,0), (1,0), (2,0) it is 0 and
  // (1,0) goes.
  const auto chain = [](auto begin, auto end) {
    std::vector<Point> out;
    for (auto it = begin; it != end; ++it) {
      while (out.size() >= 2 && cross(out[out.size() - 2], out.back(), *it) <= 0) out.pop_back();
      out.push_back(*it);
    }
    return out;
  };
  std::vector<Point> lower = chain(sorted.begin(), sorted.end());
  const std::vector<Point> upper = chain(sorted.rbegin(), sorted.rend());
  // The upper chain starts at this same point. It also ends at the first one, so a square comes
  // back as five points.
  lower.pop_back();
  lower.insert(lower.end(), upper.begin(), upper.end());
  return lower;
}

Corners min_area_rect(std::span<const Point> hull) {
  if (hull.empty()) return Corners{};
  if (hull.size() == 1) return Corners{hull[0], hull[0], hull[0], hull[0]};
  if (hull.size() == 2) return Corners{hull[0], hull[1], hull[1], hull[0]};
  Corners best{hull[0], hull[0], hull[0], hull[0]};
  bool found = false;
  float best_area = 0;
  // A smallest rectangle has one side along a hull edge, so trying each edge's direction is
  // enough.
  for (std::size_t i = 0; i < hull.size(); ++i) {
    const Point& a = hull[i];
    const Point& b = hull[(i + 1) % hull.size()];
    const float len = distance(a, b);
    // The closed hull's wrap-around edge joins equal points and has no direction.
    if (len <= kEpsilon) continue;
    const Point u{(b.x - a.x) / len, (b.y - a.y) / len};
    const Point n{-u.y, u.x};
    // Extents along the edge (s) and across it (t), begun at the first point since beginning at 0
    // would take in the origin.
    float s_min = 0, s_max = 0, t_min = 0, t_max = 0;
    for (std::size_t k = 0; k < hull.size(); ++k) {
      const float s = u.x * hull[k].x + u.y * hull[k].y;
      const float t = n.x * hull[k].x + n.y * hull[k].y;
      if (k == 0 || s < s_min) s_min = s;
      if (k == 0 || s > s_max) s_max = s;
      if (k == 0 || t < t_min) t_min = t;
      if (k == 0 || t > t_max) t_max = t;
    }
    const auto at = [&](float s, float t) { return Point{s * u.x + t * n.x, s * u.y + t * n.y}; };
    const Corners rect{at(s_min, t_min), at(s_max, t_min), at(s_max, t_max), at(s_min, t_max)};
    const float area = shoelace_area(rect);
    if (!found || area < best_area) {
      best = rect;
      best_area = area;
      found = true;
    }
  }
  return best;
}

Corners unclip(const Corners& r, float ratio) {
  const float perimeter = distance(r[0], r[1]) + distance(r[1], r[2]) + distance(r[2], r[3]) + distance(r[3], r[0]);
  if (perimeter <= kEpsilon) return r;
  const float la = distance(r[0], r[1]);
  const float lb = distance(r[0], r[3]);
  Point a{}, b{};
  if (la > kEpsilon) a = {(r[1].x - r[0].x) / la, (r[1].y - r[0].y) / la};
  if (lb > kEpsilon) b = {(r[3].x - r[0].x) / lb, (r[3].y - r[0].y) / lb};
  // A side without length borrows the direction at right angles to the other.
  if (la <= kEpsilon) {
    if (lb <= kEpsilon) return r;
    a = {-b.y, b.x};
  }
  if (lb <= kEpsilon) b = {-a.y, a.x};
  // A 20 x 4 rectangle has area 80 and perimeter 48; at ratio 1.5 d is 2.5, and it grows to 25 x
  // 9.
  const float d = ratio * shoelace_area(r) / perimeter;
  const float ha = la / 2 + d;
  const float hb = lb / 2 + d;
  const Point c{(r[0].x + r[1].x + r[2].x + r[3].x) / 4, (r[0].y + r[1].y + r[2].y + r[3].y) / 4};
  const auto at = [&](float sa, float sb) {
    return Point{c.x + sa * ha * a.x + sb * hb * b.x, c.y + sa * ha * a.y + sb * hb * b.y};
  };
  return Corners{at(-1, -1), at(1, -1), at(1, 1), at(-1, 1)};
}

Corners order_clockwise(const Corners& corners) {
  Corners s = corners;
  std::stable_sort(s.begin(), s.end(), by_x_then_y);
  const auto split = [](const Point& first, const Point& second) {
    return total_less(second.y, first.y) ? std::pair{second, first} : std::pair{first, second};
  };
  // After the sort the first two corners are the left ones; within each pair the smaller y is the
  // top, as rows count downward.
  const auto [top_left, bottom_left] = split(s[0], s[1]);
  const auto [top_right, bottom_right] = split(s[2], s[3]);
  return Corners{top_left, top_right, bottom_right, bottom_left};
}

std::vector<TextBox> boxes_from_regions(const std::vector<Region>& regions, std::span<const float> probabilities,
                                        std::uint32_t map_w, std::uint32_t map_h, std::uint32_t source_w,
                                        std::uint32_t source_h, float ratio_w, float ratio_h, const DbConfig& config) {
  std::vector<TextBox> boxes;
  std::vector<Point> points;
  for (const Region& region : regions) {
    points.clear();
    points.reserve(region.size());
    // Pixels enter as points, so an upright region of four rows measures 3 high, just enough for
    // the default min_size.
    for (const PixelPos& p : region) points.push_back({static_cast<float>(p.x), static_cast<float>(p.y)});
    const std::vector<Point> hull = convex_hull(points);
    const Corners rect = min_area_rect(hull);
    if (config.min_size > shorter_side(rect)) continue;
    // Scored before the expansion, whose margin would pull background pixels into the mean.
    const float score = box_score(rect, probabilities, map_w, map_h);
    if (config.box_threshold > score) continue;
    Corners grown = unclip(rect, config.unclip_ratio);
    if (config.min_size + 2 > shorter_side(grown)) continue;
    for (Point& p : grown) {
      // Each axis has its own ratio, so a tilted rectangle may come back slightly skewed.
      p.x = std::clamp(p.x / ratio_w, 0.0f, static_cast<float>(source_w));
      p.y = std::clamp(p.y / ratio_h, 0.0f, static_cast<float>(source_h));
    }
    // Ordered last, as clamping can move corners onto the same x.
    const Corners ordered = order_clockwise(grown);
    TextBox box;
    for (std::size_t i = 0; i < 4; ++i) {
      box.points[i * 2] = ordered[i].x;
      box.points[i * 2 + 1] = ordered[i].y;
    }
    box.score = score;
    boxes.push_back(box);
  }
  return boxes;
}

}  // namespace vornelic::ocr::geometry
