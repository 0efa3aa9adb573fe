#pragma once
// HEIF, HEIC and AVIF through libheif: the primary image of a file held in memory
// as 8-bit RGBA, with the container's rotation, mirroring and crop left out (the
// callers orient from the catalog's EXIF value) and HDR brought to 8 bits.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/util/rgba_image.h"
#include "core/util/result.h"

struct heif_error;

namespace vornelic::heif {

class HeifError {
 public:
  enum class Kind { Message, InvalidBuffer };

  static HeifError message(std::string text) { return HeifError(Kind::Message, std::move(text), 0, 0); }
  static HeifError invalid_buffer(std::uint32_t width, std::uint32_t height) {
    return HeifError(Kind::InvalidBuffer, {}, width, height);
  }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string display() const;

 private:
  HeifError(Kind kind, std::string text, std::uint32_t w, std::uint32_t h)
      : kind_(kind), text_(std::move(text)), width_(w), height_(h) {}
  Kind kind_;
  std::string text_;
  std::uint32_t width_;
  std::uint32_t height_;
};

// Primary images and decoded planes may have at most this many pixels on a side.
inline constexpr std::uint32_t kMaxSide = 60000;

// Which decoder a file needs: HEVC for HEIC, AV1 for AVIF.
enum class Codec { Hevc, Av1 };

// One-time libheif set-up: heif_init, then the plug-ins of
// "$APPDIR/usr/lib/libheif/plugins" when APPDIR names a bundle.
void init();

// The decoded plane has the size the container declares for the coded image, and
// that size fits the 512 MiB decode limit; anything else is an InvalidBuffer.
[[nodiscard]] Result<util::RgbaImage, HeifError> decode(std::string_view bytes);

// The text to report for a failed decode: libheif's own, or an installation hint
// when libheif has no decoder for the file's codec at all.
std::string ensure_decoder(const heif_error& error, Codec codec);

// libheif's error as "<code name> (<sub-code name>) <message>".
std::string error_text(const heif_error& error);

// The plug-in folder for an APPDIR value; empty when none should be loaded.
std::string bundle_plugin_dir(const char* appdir);

}  // namespace vornelic::heif
