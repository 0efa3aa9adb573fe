#pragma once
// Image fixtures made at test time by the Debian tools (ImageMagick convert,
// cwebp, img2webp, cjxl, heif-enc, avifenc), read back as file bytes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vornelic::testing {

// Runs a tool (argv, no shell) that writes `dir/out_name`; returns that file's bytes.
std::string make_with_tool(const TempDir& dir, std::string_view out_name, const std::vector<std::string>& argv);

// `convert <args...> dir/out_name` (the output name may carry a format prefix
// such as "BMP3:" or "PNG48:"; the file is named without it).
std::string convert_to(const TempDir& dir, std::string_view out_name, std::vector<std::string> args);

// The reference picture, 64 x 48: lime top-left block (0,0)-(15,11), blue
// bottom-right quarter (32,24)-(63,47), red elsewhere. Written as dir/base.png.
std::string reference_png(const TempDir& dir);
inline constexpr int kRefWidth = 64;
inline constexpr int kRefHeight = 48;

// A large JPEG of a smooth gradient (fast to make at any size).
std::string gradient_jpeg(const TempDir& dir, std::string_view name, int width, int height, int quality = 90);

// A progressive 4:4:4 JPEG of 16 x 16 pixels whose frame header is rewritten to
// declare width x height; its scans stay those of the small picture. A decoder
// sizes its buffers from the frame header.
std::string progressive_jpeg_declaring(const TempDir& dir, std::uint16_t width, std::uint16_t height);

// A HEIF file whose one image-size property ('ispe') is rewritten to declare
// width x height; the coded image stays as it was.
std::string heif_declaring(std::string heif, std::uint32_t width, std::uint32_t height);

}  // namespace vornelic::testing
