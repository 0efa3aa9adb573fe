#pragma once
// A photo as the viewer shows it when the web view cannot decode the original
// (HEIC, TIFF, JPEG XL, camera RAW ...): decoded by the still decoders, shrunk
// to fit the screen or kept at full size, turned upright, encoded as WebP.
//   render = find decoder -> decode (scaled where the format allows) -> fit -> orient -> encode
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/util/result.h"

namespace vornelic::view_image {

// WebP holds at most 16383 pixels a side: a larger full-size photo is shrunk to it.
inline constexpr std::uint32_t kMaxViewEdge = 16383;
// Fitted sizes are rounded up to this step, so that windows and screens of
// about one size share their copies and a photo has few of them.
inline constexpr std::uint32_t kViewEdgeStep = 512;
// High enough that a fitted photo shows no artefacts on the screen it fits.
inline constexpr float kViewQuality = 90;

class ViewError {
 public:
  enum class Kind {
    NoAsset,      // no asset has the id
    NotAStill,    // a video: the viewer plays it
    Refused,      // the original's path leaves the root, goes through a link, or names no regular file
    Missing,      // the original is not there
    Unreadable,   // the original could not be read
    Undecodable,  // no decoder recognises it, or it failed
    Encode,       // the WebP encoder failed
    Lost,         // the decoding job ended without an answer
  };
  ViewError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind() const { return kind_; }
  // A fixed text per kind, then the cause when there is one.
  std::string display() const;

 private:
  Kind kind_;
  std::string detail_;
};

// The longer edge to render for a request of `requested` pixels (0: full size)
// of a photo whose longer side is `longer` (0 when not known): rounded up to a
// step, and 0 (full size) when that reaches the photo's own size.
std::uint32_t view_edge(std::uint32_t requested, std::uint32_t longer);

// Renders `bytes` (the original; `path` only names it for the decoders'
// extension rule) with its EXIF orientation within `edge` (0: full size, within
// kMaxViewEdge), never enlarged. CPU work only: callers put it on a compute pool.
[[nodiscard]] Result<std::string, ViewError> render_view(std::string_view bytes, const std::filesystem::path& path,
                                                         std::uint32_t orientation, std::uint32_t edge);

}  // namespace vornelic::view_image
