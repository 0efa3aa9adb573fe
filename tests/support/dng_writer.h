#pragma once
// Small camera RAW files made at test time: a Bayer-mosaic (RGGB) DNG written
// with libtiff, optionally with a camera-style preview in IFD0 and the sensor
// data in a SubIFD, the way cameras and converters lay DNG files out.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace vornelic::testing {

enum class DngPreviewKind { Rgb8, Jpeg };

struct DngPreview {
  uint32_t width = 0;
  uint32_t height = 0;
  DngPreviewKind kind = DngPreviewKind::Jpeg;
};

struct DngParams {
  uint32_t width = 64;   // sensor size, even
  uint32_t height = 48;
  uint16_t orientation = 1;  // TIFF/EXIF orientation 1..8
  // The sensor's response to neutral grey (AsShotNeutral); the mosaic is
  // recorded with it, so only the camera's own white balance renders grey.
  float neutral[3] = {1.0f, 1.0f, 1.0f};
  std::optional<DngPreview> preview{};
};

// The scene every fixture shows: a smooth colour ramp with a saturated red
// square in the upper-left quarter, so orientation and colour can be told.
struct Rgb8 {
  uint8_t r, g, b;
};
Rgb8 dng_scene(uint32_t x, uint32_t y, uint32_t width, uint32_t height);

// Writes the DNG file; throws std::runtime_error when libtiff fails.
void write_cfa_dng(const std::filesystem::path& path, const DngParams& params);
std::vector<uint8_t> make_cfa_dng(const DngParams& params);

}  // namespace vornelic::testing
