/*
 * Extracts the TIFF part of the primary image's Exif item from a HEIF file in memory. libheif
 * parses the container and locates the item; the code then strips the item's offset prefix and
 * marker itself. Failure at any stage gives nullopt, with no reason kept.
 */
#include "heif/exif_block.h"

#include <libheif/heif.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/util/byte_reader.h"
#include "heif/decode.h"

namespace vornelic::heif {
namespace {

struct ContextFree {
  void operator()(heif_context* ctx) const { heif_context_free(ctx); }
};
struct HandleRelease {
  void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};

}  // namespace

std::optional<std::string> exif_block(std::string_view bytes) {
  init();
  std::unique_ptr<heif_context, ContextFree> ctx(heif_context_alloc());
  if (!ctx) return std::nullopt;
  // The context reads straight from bytes, so the view must stay valid until ctx is destroyed on
  // return.
  if (heif_context_read_from_memory_without_copy(ctx.get(), bytes.data(), bytes.size(), nullptr).code !=
      heif_error_Ok)
    return std::nullopt;
  heif_image_handle* raw_handle = nullptr;
  if (heif_context_get_primary_image_handle(ctx.get(), &raw_handle).code != heif_error_Ok) return std::nullopt;
  // Declared after ctx, so the handle is released before its context is freed.
  std::unique_ptr<heif_image_handle, HandleRelease> handle(raw_handle);

  heif_item_id id = 0;
  if (heif_image_handle_get_list_of_metadata_block_IDs(handle.get(), "Exif", &id, 1) < 1) return std::nullopt;
  const std::size_t size = heif_image_handle_get_metadata_size(handle.get(), id);
  // The item begins with a 4-byte big-endian offset from its end to the TIFF header.
  if (size < 4 || size > bytes.size()) return std::nullopt;
  std::string data(size, '\0');
  if (heif_image_handle_get_metadata(handle.get(), id, data.data()).code != heif_error_Ok) return std::nullopt;
  const auto offset = util::ByteReader(data).be32(0);
  if (!offset || *offset > size - 4) return std::nullopt;
  // With offset 6 the copy starts at byte 10, past a marker; with offset 0 a marker is still in
  // front and is erased next.
  std::string tiff = data.substr(4 + *offset);
  if (tiff.starts_with(std::string_view("Exif\0\0", 6))) tiff.erase(0, 6);
  // A TIFF header alone takes 8 bytes.
  if (tiff.size() < 8) return std::nullopt;
  return tiff;
}

}  // namespace vornelic::heif
