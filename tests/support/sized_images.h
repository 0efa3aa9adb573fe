#pragma once
// Image files of a given pixel size, made by the usual tools (ImageMagick convert,
// cwebp, heif-enc) at test time.
#include <filesystem>
#include <string>

namespace vornelic::testing {

// The format follows the extension; `variant` picks a form within it:
// webp "lossy" (VP8), "lossless" (VP8L), "alpha" (VP8X); tiff "msb" (big-endian);
// bmp "bmp3" (40-byte header). Fails the test (throws) when a tool fails.
void make_sized_image(const std::filesystem::path& path, int width, int height, const std::string& variant = {});

}  // namespace vornelic::testing
