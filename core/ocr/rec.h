#pragma once
// Text-line recognition's pure parts: a detected quadrilateral cut out of the
// photo and straightened into an upright line image, that image as the
// recogniser's three planes of height 48, and the character dictionary a
// recogniser model carries in its metadata.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ocr/ctc.h"
#include "core/ocr/ocr_error.h"
#include "core/util/result.h"
#include "core/util/rgba_image.h"

namespace vornelic::ocr {

// One script pack's recogniser as the engine holds it: a reading, or nothing
// when the line emits no character.
class TextRecognizer {
 public:
  virtual ~TextRecognizer() = default;
  [[nodiscard]] virtual Result<std::optional<LineReading>, OcrError> recognize(
      const util::RgbaImage& line) const = 0;
};

}  // namespace vornelic::ocr

namespace vornelic::ocr::rec {

inline constexpr std::uint32_t kLineHeight = 48;
inline constexpr std::uint32_t kMinTensorWidth = 320;  // narrower lines are padded
inline constexpr std::uint32_t kMaxLineWidth = 4096;   // wider lines are squeezed

// The quad (x0, y0 … x3, y3: top-left, top-right, bottom-right, bottom-left)
// straightened by a perspective transform and sampled bilinearly; turned a
// quarter anticlockwise when at least 1.5 times as tall as wide. At least 1 x 1;
// the image must have a pixel.
util::RgbaImage crop_quad(const util::RgbaImage& image, const std::array<float, 8>& quad);

struct LineInput {
  std::vector<float> values;  // planes blue, green, red of 48 x tensor_width
  std::uint32_t tensor_width = 0;
};

// The width the line is resampled to before padding.
std::uint32_t target_width(std::uint32_t width, std::uint32_t height);
LineInput preprocess(const util::RgbaImage& line);

// The blank, the metadata's lines in order, then a space.
std::vector<std::string> dictionary_from_metadata(std::string_view text);

}  // namespace vornelic::ocr::rec
