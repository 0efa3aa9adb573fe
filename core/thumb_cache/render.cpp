/*
 * Produces the library's WebP thumbnails and writes them beneath the library root. For a still,
 * the original is read, decoded and oriented, then render_thumbnail() shrinks it to kThumbEdge,
 * encodes it and writes it, either directly or on the background pool through render_on_pool().
 * For a video, the caller supplies a finished frame, which is checked against its stated size,
 * decoded and encoded again before it is written. Both paths meet in encode_webp_lossy() and
 * write_share_file_at(), and both accept a file that already exists as a normal outcome.
 */
#include "core/thumb_cache/render.h"

#include <webp/encode.h>

#include <algorithm>
#include <cstring>

#include "core/library/paths.h"
#include "core/thumb_cache/image_size.h"
#include "core/thumb_cache/png_codec.h"
#include "core/thumb_cache/resample.h"
#include "core/thumb_cache/sniff.h"
#include "core/thumb_cache/webp_codec.h"
#include "core/util/confined.h"
#include "core/util/confined_original.h"
#include "core/thumb_cache/still_decoder.h"
#include "core/util/file_io.h"
#include "core/util/orientation.h"

namespace vornelic::thumb_cache {
namespace {

// Frees libwebp's output buffer and picture on every path.
struct WebpEncodeState {
  WebPPicture picture;
  WebPMemoryWriter writer;
  // Both structs are initialised before anything can return early, so the destructor can run at
  // any stage of the encode.
  WebpEncodeState() {
    WebPPictureInit(&picture);
    WebPMemoryWriterInit(&writer);
  }
  ~WebpEncodeState() {
    WebPPictureFree(&picture);
    WebPMemoryWriterClear(&writer);
  }
  // A copy would hold the same raw pointers and free them a second time.
  WebpEncodeState(const WebpEncodeState&) = delete;
  WebpEncodeState& operator=(const WebpEncodeState&) = delete;
};

}  // namespace

std::string WebpEncodeError::display() const {
  switch (code) {
    case VP8_ENC_OK: return "VP8_ENC_OK";
    case VP8_ENC_ERROR_OUT_OF_MEMORY: return "VP8_ENC_ERROR_OUT_OF_MEMORY";
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY";
    case VP8_ENC_ERROR_NULL_PARAMETER: return "VP8_ENC_ERROR_NULL_PARAMETER";
    case VP8_ENC_ERROR_INVALID_CONFIGURATION: return "VP8_ENC_ERROR_INVALID_CONFIGURATION";
    case VP8_ENC_ERROR_BAD_DIMENSION: return "VP8_ENC_ERROR_BAD_DIMENSION";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW: return "VP8_ENC_ERROR_PARTITION0_OVERFLOW";
    case VP8_ENC_ERROR_PARTITION_OVERFLOW: return "VP8_ENC_ERROR_PARTITION_OVERFLOW";
    case VP8_ENC_ERROR_BAD_WRITE: return "VP8_ENC_ERROR_BAD_WRITE";
    case VP8_ENC_ERROR_FILE_TOO_BIG: return "VP8_ENC_ERROR_FILE_TOO_BIG";
    case VP8_ENC_ERROR_USER_ABORT: return "VP8_ENC_ERROR_USER_ABORT";
    case VP8_ENC_ERROR_LAST: return "VP8_ENC_ERROR_LAST";
  }
  return "VP8_ENC_ERROR_UNKNOWN";
}

util::RgbaImage fit_within(const util::RgbaImage& image, std::uint32_t edge) {
  // Images are never enlarged: one already within the edge comes back as a plain copy.
  if (std::max(image.width, image.height) <= edge) return image;
  const auto [width, height] = fit_size(image.width, image.height, edge);
  // With no source pixels there is nothing to resample, so the result is a fully transparent image
  // of the fitted size.
  if (image.width == 0 || image.height == 0 || image.pixels.empty()) {
    return util::RgbaImage{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4, 0)};
  }
  return resize(image, width, height, Filter::Lanczos3);
}

Result<std::string, WebpEncodeError> encode_webp_lossy(const util::RgbaImage& image, float quality, int method) {
  WebPConfig config;
  // Fills every field with the preset's defaults and fails if the header and the linked libwebp
  // disagree on the ABI. The 75 is only a placeholder, replaced by the caller's quality below.
  if (!WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, 75)) return fail(WebpEncodeError{VP8_ENC_ERROR_INVALID_CONFIGURATION});
  config.lossless = 0;
  config.quality = quality;
  config.alpha_compression = 1;
  config.method = method;
  // Catches a quality or method outside libwebp's range, which would otherwise reach the encoder
  // unchecked.
  if (!WebPValidateConfig(&config)) return fail(WebpEncodeError{VP8_ENC_ERROR_INVALID_CONFIGURATION});

  WebpEncodeState state;
  // The RGBA is imported straight into the encoder's YUV planes: the lossy
  // encoder would convert an ARGB copy the same way, with one more image-sized
  // buffer and pass.
  state.picture.use_argb = 0;
  state.picture.width = static_cast<int>(image.width);
  state.picture.height = static_cast<int>(image.height);
  // The import reads height rows of width * 4 bytes, so a shorter pixel buffer would be read past
  // its end. The dimension limit also keeps the int casts and the row stride from overflowing.
  if (image.width == 0 || image.height == 0 || image.width > WEBP_MAX_DIMENSION || image.height > WEBP_MAX_DIMENSION ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return fail(WebpEncodeError{VP8_ENC_ERROR_BAD_DIMENSION});
  // A failed import that left no error code is reported as out of memory, so the error is never
  // VP8_ENC_OK.
  if (!WebPPictureImportRGBA(&state.picture, image.pixels.data(), static_cast<int>(image.width * 4)))
    return fail(WebpEncodeError{state.picture.error_code != VP8_ENC_OK ? state.picture.error_code
                                                                       : VP8_ENC_ERROR_OUT_OF_MEMORY});
  state.picture.writer = WebPMemoryWrite;
  // WebPMemoryWrite finds its output buffer through custom_ptr, so both fields must be set before
  // WebPEncode().
  state.picture.custom_ptr = &state.writer;
  if (!WebPEncode(&config, &state.picture)) return fail(WebpEncodeError{state.picture.error_code});
  // Copies the output, since the buffer is freed when state goes out of scope.
  return std::string(reinterpret_cast<const char*>(state.writer.mem), state.writer.size);
}

Result<ShareWrite, IoError> write_share_file_at(const std::filesystem::path& root, const std::filesystem::path& path,
                                                std::string_view bytes) {
  const auto no_parts = [&] {
    return IoError::with_text(std::errc::invalid_argument,
                              util::lossy_utf8(path.string()) + " has no directory and file name");
  };
  if (!path.has_parent_path() || !path.has_filename()) return fail(no_parts());
  const std::string name = path.filename().string();
  // A name that is not valid UTF-8 is changed by the conversion and so refused; it could not be
  // passed on as text unaltered.
  if (util::lossy_utf8(name) != name) return fail(no_parts());
  // Compares the text of the paths only and does not touch the disk. With root /lib,
  // /lib/thumbs/a/x.webp gives "thumbs/a", while /other/x.webp gives "../other" and is refused. An
  // empty result means no relative path exists, as between an absolute and a relative path.
  const auto relative = path.parent_path().lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..")
    return fail(IoError::with_text(std::errc::invalid_argument,
                                   util::lossy_utf8(path.string()) + " is not beneath the library root"));
  return oplog::share_file::write_new_at(root, relative.generic_string(), name, bytes);
}

Result<util::RgbaImage, std::string> decode_for_thumbnail(const std::filesystem::path& root, std::string_view relative,
                                                          std::uint32_t orientation) {
  const auto reading = [&](const util::OriginalError& e) {
    return fail("reading " + util::lossy_utf8((root / relative).string()) + ": " + e.display());
  };
  // Opening takes the root and the relative path separately; the joined path above serves only for
  // the message.
  auto original = util::OriginalFile::open(root, relative);
  if (!original) return reading(original.error());
  auto bytes = original->read_all(kMaxDecodedOriginalBytes);
  if (!bytes) return reading(bytes.error());
  return decode_bytes_for_thumbnail(*bytes, original->path(), orientation);
}

Result<util::RgbaImage, std::string> decode_bytes_for_thumbnail(std::string_view bytes,
                                                                const std::filesystem::path& path,
                                                                std::uint32_t orientation) {
  // The edge is a target and not a guarantee: a RAW file that had to be developed arrives at full
  // size. render_thumbnail() does the final shrinking.
  auto source = decode_still_for_thumbnail(bytes, path, kThumbEdge);
  if (!source) return fail(source.error().display());
  // Turning comes after decoding. A quarter turn swaps width and height but leaves the longer edge
  // as it was.
  return util::orient_pixels(std::move(source->image), orientation);
}

Result<ShareWrite, std::string> render_thumbnail(const util::RgbaImage& image, const std::filesystem::path& root,
                                                 const std::filesystem::path& path) {
  util::RgbaImage shrunk;
  // Tested here as well as in fit_within(), which would copy an image that needs no shrinking.
  const bool within = std::max(image.width, image.height) <= kThumbEdge;
  if (!within) shrunk = fit_within(image, kThumbEdge);
  // Both operands are lvalues, so this passes a reference and copies no pixels.
  auto encoded = encode_webp_lossy(within ? image : shrunk);
  if (!encoded) return fail("WebP encode failed: " + encoded.error().display());
  auto written = write_share_file_at(root, path, *encoded);
  if (!written) return fail(written.error().display());
  return *written;
}

// Runs from cheap to expensive: stated size, signature, header, then the full decode and encode.
// Each failure becomes an invalid_argument error with an empty path, because no file is involved
// yet.
Result<CheckedVideoThumb, library::LibraryError> check_video_thumbnail(const VideoThumbPayload& payload) {
  const auto refused = [](std::string message) {
    return library::LibraryError::io({}, IoError::with_text(std::errc::invalid_argument, std::move(message)));
  };
  const auto size_text = [](std::uint32_t w, std::uint32_t h) { return std::to_string(w) + " x " + std::to_string(h); };
  if (payload.width == 0 || payload.height == 0 || std::max(payload.width, payload.height) > kThumbEdge)
    return fail(refused("a video thumbnail of " + size_text(payload.width, payload.height) +
                        " pixels is not within " + std::to_string(kThumbEdge) + " pixels"));
  const bool png = is_png_signature(payload.bytes), webp = !png && is_webp_signature(payload.bytes);
  if (!png && !webp) return fail(refused("the video thumbnail is neither PNG nor WebP"));
  // The payload has no path, so a made-up name with the matching extension is passed along.
  const auto stated = read_image_size(payload.bytes, png ? "frame.png" : "frame.webp");
  if (!stated) return fail(refused("the video thumbnail does not decode: its header is damaged"));
  const auto differs = [&](std::uint32_t w, std::uint32_t h) {
    return refused("the video thumbnail is " + size_text(w, h) + " pixels, not the " +
                   size_text(payload.width, payload.height) + " it states");
  };
  // Compared before decoding, so a small payload whose header claims a huge image is refused
  // before its pixels are unpacked.
  if (stated->width != payload.width || stated->height != payload.height)
    return fail(differs(stated->width, stated->height));
  auto image = png ? decode_png(payload.bytes) : decode_webp(payload.bytes);
  if (!image) return fail(refused("the video thumbnail does not decode: " + image.error().text));
  // The header reader and the decoder work separately, so the pixels really obtained are compared
  // once more.
  if (image->width != payload.width || image->height != payload.height) return fail(differs(image->width, image->height));
  // A WebP payload is encoded again too, so what gets stored is this encoder's output and not the
  // caller's bytes.
  auto encoded = encode_webp_lossy(*image);
  if (!encoded) return fail(refused("WebP encode failed: " + encoded.error().display()));
  return CheckedVideoThumb{payload.size, payload.width, payload.height, std::move(*encoded)};
}

Result<VideoThumbFile, library::LibraryError> write_video_thumbnail(const std::filesystem::path& root,
                                                                    const hash::ContentHash& hash,
                                                                    const CheckedVideoThumb& thumb) {
  const auto path = library::thumbnail_path(root, hash, thumb.size);
  auto written = write_share_file_at(root, path, thumb.webp);
  if (!written) return fail(library::LibraryError::io(path, written.error()));
  VideoThumbFile file{path, thumb.size, thumb.width, thumb.height};
  // The file already present was not written by this call and may have other dimensions. If it is
  // 320x240 and the new frame 320x180, 320x240 is returned.
  if (*written == ShareWrite::AlreadyThere) {
    // Measured from the file opened beneath the root, like every library file.
    auto there = util::open_regular_beneath(root, path.lexically_relative(root).generic_string());
    // If the file cannot be opened or measured, the new frame's dimensions stay in place and the
    // call still succeeds.
    if (const auto size = there ? read_image_size(there->fd, path) : std::nullopt) {
      file.width = size->width;
      file.height = size->height;
    }
  }
  return file;
}

Result<VideoThumbFile, library::LibraryError> write_video_thumbnail(const std::filesystem::path& root,
                                                                    const hash::ContentHash& hash,
                                                                    const VideoThumbPayload& payload) {
  // A refused payload returns here, before anything is written.
  auto checked = VORNELIC_TRY(check_video_thumbnail(payload));
  return write_video_thumbnail(root, hash, checked);
}

// The arguments are taken by value because the job owns them and may run after the caller's own
// copies are gone. The outer Result carries a failure of the pool job, the inner one a failure of
// the rendering, so callers have to check both.
asio::awaitable<Result<Result<ShareWrite, std::string>, compute::JobError>> render_on_pool(
    util::RgbaImage image, std::filesystem::path root, std::filesystem::path path) {
  // Not a coroutine itself: g++ 12 destroys a coroutine's by-value parameters twice
  // when they are moved into a lambda across the suspension.
  return compute::run_on_background_pool(
      [image = std::move(image), root = std::move(root), path = std::move(path)]() {
        return render_thumbnail(image, root, path);
      });
}

}  // namespace vornelic::thumb_cache
