#pragma once
// Text detection's pre- and post-processing: the photo scaled to sides that are
// multiples of 32 (the longer at most 960) as three normalised planes, and the
// model's probability map turned into boxes in the photo's pixels.
#include <cstdint>
#include <span>
#include <vector>

#include "core/ocr/geometry.h"
#include "core/ocr/ocr_error.h"
#include "core/util/result.h"
#include "core/util/rgba_image.h"

namespace vornelic::ocr {

// The detector as the engine holds it.
class TextDetector {
 public:
  virtual ~TextDetector() = default;
  [[nodiscard]] virtual Result<std::vector<TextBox>, OcrError> detect(const util::RgbaImage& image) const = 0;
};

}  // namespace vornelic::ocr

namespace vornelic::ocr::det {

// The longer side the model sees at most.
inline constexpr std::uint32_t kMaxSide = 960;
// More regions than this are cut to the largest ones (a map of noise would
// otherwise make hundreds of thousands of boxes).
inline constexpr std::size_t kMaxRegions = 1000;

struct DetInput {
  std::vector<float> values;  // planes blue, green, red of height x width, plane-major
  std::uint32_t width = 0;    // multiple of 32, at least 32
  std::uint32_t height = 0;
  float ratio_w = 1;  // width / source width
  float ratio_h = 1;
};

// The model's side for a source side at scale s: 32 * round(s * side / 32), at least 32.
std::uint32_t scaled_side(float scale, std::uint32_t side);

DetInput preprocess(const util::RgbaImage& image);

std::vector<TextBox> postprocess(std::span<const float> probabilities, std::uint32_t width, std::uint32_t height,
                                 std::uint32_t source_w, float ratio_w, float ratio_h, std::uint32_t source_h,
                                 const DbConfig& config);

}  // namespace vornelic::ocr::det
