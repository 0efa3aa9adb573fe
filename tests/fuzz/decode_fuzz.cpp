// Fuzz entry: the first byte picks the file name (so that extension-only
// recognition is reached too), the rest is the file. Every decode must return an
// image of consistent size or an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/thumb_cache/jpeg_codec.h"
#include "core/thumb_cache/still_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vornelic::thumb_cache;
  if (size == 0) return 0;
  static constexpr const char* kNames[] = {"f",      "f.jpg",  "f.png", "f.bmp", "f.gif", "f.ico", "f.tif",
                                           "f.webp", "f.avif", "f.jxl", "f.svg", "f.heic", "f.x3f"};
  const char* name = kNames[data[0] % (sizeof kNames / sizeof kNames[0])];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  auto check = [](const RgbaImage& image) {
    if (image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4) std::abort();
  };
  if (auto image = decode_still(bytes, name)) check(*image);
  if (auto thumb = decode_still_for_thumbnail(bytes, name, 512)) check(thumb->image);
  if (auto scaled = decode_jpeg_scaled(bytes, 64)) check(*scaled);
  return 0;
}
