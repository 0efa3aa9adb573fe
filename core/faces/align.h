#pragma once
// Five-point face alignment: the similarity transform (rotation, one scale,
// translation; least squares) that carries a face's landmarks onto the fixed
// 112 x 112 template, and the bilinear warp through it. Everything in f32 in a
// fixed order, so the same landmarks give the same bytes on every machine.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "core/util/rgba_image.h"

namespace vornelic::faces::align {

inline constexpr std::uint32_t kAlignedSide = 112;

struct Point {
  float x = 0, y = 0;
};

// Eye on the image's left, other eye, nose, left and right mouth corner.
inline constexpr std::array<Point, 5> kTemplate = {{
    {38.2946f, 51.6963f},
    {73.5318f, 51.5014f},
    {56.0252f, 71.7366f},
    {41.5493f, 92.3655f},
    {70.7299f, 92.2041f},
}};

// (x, y) -> (a x + b y + tx, c x + d y + ty).
struct Similarity {
  float a = 0, b = 0, tx = 0, c = 0, d = 0, ty = 0;
};

// None when the lists differ in length, hold fewer than two points, or the
// source points have no spread (or are not numbers).
std::optional<Similarity> estimate_similarity(std::span<const Point> src, std::span<const Point> dst);

// The aligned face, 112 x 112 RGB (alpha 255), black where the inverse mapping
// leaves the image; none when the landmarks are degenerate. `landmarks` are the
// ten coordinates of a detection.
std::optional<util::RgbaImage> align_face(const util::RgbaImage& image, std::span<const float, 10> landmarks);

}  // namespace vornelic::faces::align
