#pragma once
// The export encoders. Both write into memory; the export then puts the bytes
// in place whole.
#include <cstdint>
#include <string>

#include "core/util/result.h"
#include "core/util/rgba_image.h"

namespace vornelic::editor::encode {

// Baseline JPEG, YCbCr without chroma subsampling, the standard tables scaled
// for `quality` (1 to 100), a JFIF header of 1:1 density and nothing else (no
// EXIF, no ICC). Alpha is dropped without compositing. Both sides must lie in
// 1 to 65535. The error is the encoder's text.
[[nodiscard]] Result<std::string, std::string> jpeg(const util::RgbaImage& image, int quality);

// 8-bit RGBA, non-interlaced, chunks IHDR, IDAT and IEND only, fast deflate
// with the filter chosen per row.
[[nodiscard]] Result<std::string, std::string> png(const util::RgbaImage& image);

}  // namespace vornelic::editor::encode
