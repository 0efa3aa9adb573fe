#pragma once
// Thumbnail rendering: an upright image fitted within an edge (never enlarged),
// encoded as lossy WebP, and written once onto the share.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/compute/job.h"
#include "core/hash/content_hash.h"
#include "core/library/error.h"
#include "core/oplog/share_file.h"
#include "core/util/io_error.h"
#include "core/util/result.h"
#include "core/util/rgba_image.h"

namespace vornelic::thumb_cache {

// The longer edge of a photo thumbnail.
inline constexpr std::uint32_t kThumbEdge = 512;
inline constexpr float kThumbQuality = 85;

// A libwebp encoding failure; display() is the code's name, e.g.
// "VP8_ENC_ERROR_BAD_DIMENSION".
struct WebpEncodeError {
  int code = 0;
  std::string display() const;
};

// Shrinks so that the longer side is exactly `edge` (Lanczos, radius 3); an image
// already within the edge comes back unchanged. An image with a zero side gives a
// transparent image of the new size.
util::RgbaImage fit_within(const util::RgbaImage& image, std::uint32_t edge);

// libwebp's effort setting ("method", 0 fastest to 6 smallest). Thumbnails take
// method 0: on a 512-pixel photo it encodes in a fraction of the default's (4)
// time for files about a tenth larger at the same quality, and encoding was
// the larger half of an import's pool work. Its own threads stay off
// (thread_level 0): the pool's threads are the work's, and they are busy.
inline constexpr int kThumbWebpMethod = 0;
inline constexpr int kDefaultWebpMethod = 4;

// Lossy WebP, alpha kept; thumbnails at quality 85.
[[nodiscard]] Result<std::string, WebpEncodeError> encode_webp_lossy(const util::RgbaImage& image,
                                                                     float quality = kThumbQuality,
                                                                     int method = kThumbWebpMethod);

using ShareWrite = oplog::share_file::WriteOutcome;

// Writes `bytes` once as the file `path` beneath `root`; a file already there is
// left untouched and reported as there.
[[nodiscard]] Result<ShareWrite, IoError> write_share_file_at(const std::filesystem::path& root,
                                                              const std::filesystem::path& path,
                                                              std::string_view bytes);

// The largest original read whole to be decoded: beyond it, no photo.
inline constexpr std::uint64_t kMaxDecodedOriginalBytes = 2048ull * 1024 * 1024;

// Reads the original `relative` beneath `root` as util::OriginalFile opens it
// (no link, regular files only, never blocking on a FIFO) and decodes it for a
// thumbnail of kThumbEdge, turned upright with its EXIF orientation. Blocking.
// The error is a display text.
[[nodiscard]] Result<util::RgbaImage, std::string> decode_for_thumbnail(const std::filesystem::path& root,
                                                                        std::string_view relative,
                                                                        std::uint32_t orientation);
// The same for a file already read (the path only names it).
[[nodiscard]] Result<util::RgbaImage, std::string> decode_bytes_for_thumbnail(std::string_view bytes,
                                                                              const std::filesystem::path& path,
                                                                              std::uint32_t orientation);

// Fits, encodes and writes a thumbnail; the error is a display text. Runs on the
// calling thread: render_on_pool is the way to it from asynchronous code.
[[nodiscard]] Result<ShareWrite, std::string> render_thumbnail(const util::RgbaImage& image,
                                                               const std::filesystem::path& root,
                                                               const std::filesystem::path& path);

// render_thumbnail as a background-pool job.
asio::awaitable<Result<Result<ShareWrite, std::string>, compute::JobError>> render_on_pool(
    util::RgbaImage image, std::filesystem::path root, std::filesystem::path path);

// A video thumbnail the web view drew from a frame: PNG or WebP bytes that must
// decode to exactly width x height, within kThumbEdge.
struct VideoThumbPayload {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string bytes;
  std::uint32_t size = 0;  // the tier in the file name
};

// A payload that passed the check, re-encoded as the WebP file to write.
struct CheckedVideoThumb {
  std::uint32_t size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string webp;
};

struct VideoThumbFile {
  std::filesystem::path path;
  std::uint32_t size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The check: the header's pixel size is compared before any pixel is decoded,
// so bytes claiming a huge image cost nothing. Encoding again as lossy WebP
// makes a .webp file on the share always WebP, whatever the canvas produced.
// A refusal is the I/O variant with an empty path ("io error at : ...").
[[nodiscard]] Result<CheckedVideoThumb, library::LibraryError> check_video_thumbnail(const VideoThumbPayload& payload);

// Writes a checked thumbnail once at its thumbnail path. A file already there
// is kept, with its own pixel size (the checked one when it cannot be read).
[[nodiscard]] Result<VideoThumbFile, library::LibraryError> write_video_thumbnail(const std::filesystem::path& root,
                                                                                  const hash::ContentHash& hash,
                                                                                  const CheckedVideoThumb& thumb);
// Both steps; nothing is written for a payload that fails the check.
[[nodiscard]] Result<VideoThumbFile, library::LibraryError> write_video_thumbnail(const std::filesystem::path& root,
                                                                                  const hash::ContentHash& hash,
                                                                                  const VideoThumbPayload& payload);

}  // namespace vornelic::thumb_cache
