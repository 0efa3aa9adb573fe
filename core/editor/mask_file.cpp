/*
 * Stores subject masks as grey PNG files found by content hash, and reads them back. write encodes
 * the mask and hands the bytes to share_file; read opens the file beneath the root, caps its size
 * and passes the bytes to decode, which checks the dimensions before allocating. Apart from that,
 * the file keeps one process-wide maker function behind a mutex.
 */
#include "core/editor/mask_file.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <mutex>

#include "core/hash/content_hash.h"
#include "core/library/paths.h"
#include "core/oplog/share_file.h"
#include "core/util/confined_original.h"
#include "core/util/rgba_image.h"

namespace vornelic::editor::mask_file {
namespace {

// A mask file larger than this is not one the subject feature writes.
constexpr std::uint64_t kMaxMaskFileBytes = 256ull * 1024 * 1024;

// Guards registered_maker, which may be set and fetched from different threads.
std::mutex maker_mutex;
MaskMaker registered_maker;

// mask_path's place, relative to the root (the root itself is left out).
std::filesystem::path relative_of(const hash::ContentHash& hash) {
  // With an empty root, relative_path() also strips a leading separator, so the result can be
  // joined beneath whatever root the caller opens.
  return library::mask_path(std::filesystem::path(), hash).relative_path();
}
std::string folder_of(const hash::ContentHash& hash) { return relative_of(hash).parent_path().generic_string(); }
std::string name_of(const hash::ContentHash& hash) { return relative_of(hash).filename().string(); }

}  // namespace

std::string relative_path(const hash::ContentHash& hash) { return relative_of(hash).generic_string(); }

Result<SubjectMask, std::string> decode(std::string_view bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    return fail("the subject mask file is damaged: " + std::string(image.message));
  // libpng converts to this format while reading, whatever layout the file has, so each pixel
  // takes exactly one byte below.
  image.format = PNG_FORMAT_GRAY;
  // Tested before the buffer is allocated, as the header of a tiny file can claim a huge image.
  // The product is taken in 64 bits: 65536 x 65536 would wrap to 0 in 32.
  if (image.width == 0 || image.height == 0 ||
      static_cast<std::uint64_t>(image.width) * image.height > util::kMaxDecodedBytes) {
    png_image_free(&image);
    return fail(std::string("the subject mask file is damaged: its size is out of range"));
  }
  SubjectMask mask{image.width, image.height,
                   std::vector<std::uint8_t>(static_cast<std::size_t>(image.width) * image.height)};
  // The stride is the width because rows are packed without padding; the null pointers mean no
  // background colour and no colour map.
  if (!png_image_finish_read(&image, nullptr, mask.pixels.data(), static_cast<png_int_32>(image.width), nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return fail("the subject mask file is damaged: " + message);
  }
  return mask;
}

Result<std::string, std::string> encode(const SubjectMask& mask) {
  // libpng gets a bare pointer and reads width x height bytes from it, so a shorter vector would
  // be read past its end.
  if (mask.width == 0 || mask.height == 0 ||
      mask.pixels.size() != static_cast<std::size_t>(mask.width) * mask.height)
    return fail(std::string("a subject mask needs width x height bytes and at least one pixel"));
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = mask.width;
  image.height = mask.height;
  image.format = PNG_FORMAT_GRAY;
  // Masks are flat runs of 0 and 255 that compress well at any level: speed
  // first. One pass into a buffer of the largest possible size (asking for
  // the size first would compress the whole mask twice).
  image.flags = PNG_IMAGE_FLAG_FAST;
  // Goes in as the buffer's capacity and comes back as the number of bytes written, to which `out`
  // is then cut.
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(image);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, mask.pixels.data(), static_cast<png_int_32>(mask.width), nullptr))
    return fail(std::string(image.message));
  out.resize(size);
  return out;
}

Result<SubjectMask, std::string> read(const std::filesystem::path& root, const hash::ContentHash& hash) {
  auto file = util::OriginalFile::open(root, relative_path(hash));
  if (!file) {
    // A missing file gets its own text, since having no mask is an ordinary state and not a
    // reading failure.
    if (file.error().kind == util::OriginalError::Kind::Missing) return fail(std::string("no subject mask is stored"));
    return fail("reading the subject mask: " + file.error().display());
  }
  auto bytes = file->read_all(kMaxMaskFileBytes);
  if (!bytes) return fail("reading the subject mask: " + bytes.error().display());
  return decode(*bytes);
}

Result<void, std::string> write(const std::filesystem::path& root, const hash::ContentHash& hash,
                                const SubjectMask& mask) {
  // Encoded first, so a mask with mismatched dimensions fails before anything is written.
  auto bytes = VORNELIC_TRY(encode(mask));
  auto written = oplog::share_file::write_new_at(root, folder_of(hash), name_of(hash), bytes);
  if (!written) return fail("writing the subject mask: " + written.error().display());
  return {};
}

void set_mask_maker(MaskMaker maker) {
  std::lock_guard lock(maker_mutex);
  registered_maker = std::move(maker);
}

// Returns a copy, so the lock is released before the caller runs the maker; a long computation
// does not block set_mask_maker.
MaskMaker mask_maker() {
  std::lock_guard lock(maker_mutex);
  return registered_maker;
}

}  // namespace vornelic::editor::mask_file
