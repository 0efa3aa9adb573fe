/*
 * Draws a picture with convert and either writes it straight to the wanted format or, for WebP,
 * HEIC and AVIF, passes it through an intermediate file to a separate encoder. Each command has
 * ended before the next starts, so the encoder finds its input complete.
 */
#include "tests/support/sized_images.h"

#include <vector>

#include "tests/support/temp_dir.h"

namespace vornelic::testing {

void make_sized_image(const std::filesystem::path& path, int width, int height, const std::string& variant) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const std::string ext = path.extension().string();
  std::filesystem::create_directories(path.parent_path());
  // libaom can abort on PNG input, so AVIF is encoded from a JPEG.
  const std::string png = path.string() + (ext == ".avif" ? ".src.jpg" : ".src.png");
  // The source sits beside the result: "a.webp" is made from "a.webp.src.png".
  if (ext == ".webp" || ext == ".heic" || ext == ".heif" || ext == ".avif") {
    // The half-transparent fill gives the encoder an alpha channel to keep.
    const std::string fill = variant == "alpha" ? "xc:rgba(200,30,30,0.5)" : "plasma:";
    run_capture({"convert", "-size", size, fill, png});
    if (ext == ".webp") {
      std::vector<std::string> argv = {"cwebp", "-quiet"};
      // Other variants, "lossy" and "alpha" included, run with the encoder's default mode.
      if (variant == "lossless") argv.push_back("-lossless");
      argv.insert(argv.end(), {png, "-o", path.string()});
      run_capture(argv);
    } else {
      std::vector<std::string> argv = {"heif-enc", "-q", "30"};
      if (ext == ".avif") argv.push_back("-A");
      argv.insert(argv.end(), {png, "-o", path.string()});
      run_capture(argv);
    }
    std::filesystem::remove(png);
    return;
  }
  // A flat fill keeps large fixtures cheap to encode.
  std::vector<std::string> argv = {"convert", "-size", size, width * height > 1000000 ? "xc:gray" : "gradient:"};
  if (variant == "msb") argv.insert(argv.end(), {"-endian", "MSB"});
  // The prefix overrides the format that convert would take from the extension.
  argv.push_back(variant == "bmp3" ? "BMP3:" + path.string() : path.string());
  run_capture(argv);
}

}  // namespace vornelic::testing
