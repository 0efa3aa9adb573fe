#pragma once
// The square a face crop is cut from: twice the larger side of the face's box,
// centred on it, shifted to stay inside the image and never larger than its
// shorter side. Arithmetic in f64 (products of a side and a fraction of it).
#include <cstdint>

namespace vornelic::faces {

struct CropRect {
  std::uint32_t left = 0, top = 0, width = 0, height = 0;
  bool operator==(const CropRect&) const = default;
};

// (x, y, w, h): the box as fractions of a width x height image.
CropRect crop_rect(double x, double y, double w, double h, std::uint32_t width, std::uint32_t height);

// The decode edge that keeps the crop of a box w x h (fractions) at 512 pixels:
// ceil(512 / min(1, 2 max(w, h))), 4294967295 for an empty box.
std::uint32_t crop_decode_edge(double w, double h);

}  // namespace vornelic::faces
