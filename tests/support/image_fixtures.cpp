/*
 * Runs command-line image tools into a temp folder and hands the results back as byte strings.
 * convert_to builds the argument list and passes it to make_with_tool, which runs it and reads the
 * output file. The two declaring functions overwrite size fields in bytes already in memory, so
 * only the returned string carries the false size and a file on disk keeps its own.
 */
#include "tests/support/image_fixtures.h"

#include <gtest/gtest.h>

namespace vornelic::testing {

std::string make_with_tool(const TempDir& dir, std::string_view out_name, const std::vector<std::string>& argv) {
  run_capture(argv);
  return read_text(dir / out_name);
}

std::string convert_to(const TempDir& dir, std::string_view out_name, std::vector<std::string> args) {
  std::string name(out_name), prefix;
  // Everything up to the colon is meant for the tool alone: "BMP3:x.bmp" gives the argument
  // "BMP3:<dir>/x.bmp", and x.bmp is the file read back.
  if (auto colon = name.find(':'); colon != std::string::npos) {
    prefix = name.substr(0, colon + 1);
    name = name.substr(colon + 1);
  }
  args.insert(args.begin(), "convert");
  args.push_back(prefix + (dir / name).string());
  return make_with_tool(dir, name, args);
}

std::string reference_png(const TempDir& dir) {
  return convert_to(dir, "base.png",
                    {"-size", "64x48", "xc:red", "-fill", "blue", "-draw", "rectangle 32,24 63,47", "-fill", "lime",
                     "-draw", "rectangle 0,0 15,11"});
}

std::string gradient_jpeg(const TempDir& dir, std::string_view name, int width, int height, int quality) {
  return convert_to(dir, name,
                    {"-size", std::to_string(width) + "x" + std::to_string(height), "gradient:red-blue", "-quality",
                     std::to_string(quality)});
}

std::string progressive_jpeg_declaring(const TempDir& dir, std::uint16_t width, std::uint16_t height) {
  std::string bytes =
      convert_to(dir, "declared.jpg", {"-size", "16x16", "xc:red", "-sampling-factor", "1x1", "-interlace", "JPEG"});
  // Walk the marker segments to the progressive frame header (SOF2): length,
  // precision, then height and width, big-endian.
  std::size_t i = 2;
  // Starting at 2 skips the start-of-image marker. The bound of nine bytes keeps bytes[i + 8], the
  // last one written below, inside the string.
  while (i + 9 <= bytes.size() && static_cast<unsigned char>(bytes[i]) == 0xFF) {
    const auto marker = static_cast<unsigned char>(bytes[i + 1]);
    if (marker == 0xC2) {
      bytes[i + 5] = static_cast<char>(height >> 8);
      bytes[i + 6] = static_cast<char>(height);
      bytes[i + 7] = static_cast<char>(width >> 8);
      bytes[i + 8] = static_cast<char>(width);
      return bytes;
    }
    // A segment's length counts its own two bytes but not the marker's two: length bytes 00 10
    // mean a step of 18.
    i += 2 + (static_cast<unsigned char>(bytes[i + 2]) << 8 | static_cast<unsigned char>(bytes[i + 3]));
  }
  ADD_FAILURE() << "convert wrote no progressive frame header";
  return bytes;
}

std::string heif_declaring(std::string heif, std::uint32_t width, std::uint32_t height) {
  // 'ispe' is a full box: size, type, version and flags, then width and height.
  const auto at = heif.find("ispe");
  // Four bytes must precede the type for the size field, and sixteen must follow from it: type,
  // version and flags, width, height. A second match is refused because only the first would be
  // rewritten.
  if (at == std::string::npos || at < 4 || at + 16 > heif.size() || heif.find("ispe", at + 1) != std::string::npos) {
    ADD_FAILURE() << "the HEIF file has not exactly one ispe box";
    return heif;
  }
  for (int i = 0; i < 4; ++i) {
    // The shifts run 24, 16, 8, 0, which stores the most significant byte first.
    heif[at + 8 + i] = static_cast<char>(width >> (24 - 8 * i));
    heif[at + 12 + i] = static_cast<char>(height >> (24 - 8 * i));
  }
  return heif;
}

}  // namespace vornelic::testing
