/*
 * Decodes BMP files and the headerless bitmaps inside icons into RGBA pixels, top row first. Both
 * entry points meet in decode_dib, which reads the header and palette, checks the image size
 * before allocating, and then hands the pixel bytes to the run-length or the uncompressed reader.
 * The header step normalises height, masks and palette, and the pixel readers depend on that.
 * Icons differ in three ways: a doubled stored height, pixels directly after the palette, and a
 * 1-bit transparency mask after the colours.
 */
#include "core/thumb_cache/bmp_codec.h"

#include <bit>
#include <string>
#include <vector>

#include "core/util/byte_reader.h"

namespace vornelic::thumb_cache {
namespace {

ImageError bmp_error(const std::string& text) { return ImageError{"BMP: " + text}; }

// The values are those of the header's compression field, which is compared with them unconverted.
enum Compression : std::uint32_t { kRgb = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3, kAlphaBitFields = 6 };

// The header in normalised form. Once read_dib succeeds, width and height are positive, and for
// depths up to 8 the palette has an entry for each index the depth can express.
struct Dib {
  std::uint32_t header_size = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;  // rows of the colour bitmap
  bool top_down = false;
  std::uint32_t bpp = 0;
  std::uint32_t compression = kRgb;
  std::uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha
  std::vector<std::uint8_t> palette;      // RGB triples
};

// A channel extracted through a bit mask and scaled to 8 bits.
std::uint8_t channel(std::uint32_t value, std::uint32_t mask) {
  // A mask of 0 means the channel is absent; leaving here also keeps max below from being 0 and
  // dividing by it.
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const int bits = std::popcount(mask);
  const std::uint32_t v = (value & mask) >> shift;
  // Shifting a 32-bit value by 32 is undefined, hence the separate case for a full mask.
  const std::uint32_t max = bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
  // Adding max / 2 rounds to nearest. With mask 0x7C00, max is 31, and a channel value of 16
  // becomes (4080 + 15) / 31 = 132.
  return static_cast<std::uint8_t>((static_cast<std::uint64_t>(v) * 255 + max / 2) / max);
}

// Reads the DIB header and palette; `data` starts at the DIB header. `ico` halves
// the height (the colour bitmap and the mask share it).
Result<Dib, ImageError> read_dib(Bytes data, bool ico, std::size_t& palette_end) {
  Dib dib;
  const auto header_size = util::ByteReader(data).le32(0);
  if (!header_size || *header_size < 12 || *header_size > data.size()) return fail(bmp_error("truncated header"));
  dib.header_size = *header_size;
  // Fields of the header itself: the reader ends with it, so a field the header is
  // too short for reads as 0, as an absent field means.
  const util::ByteReader header(data.substr(0, dib.header_size));
  auto le16 = [&](std::size_t at) -> std::uint32_t { return header.le16(at).value_or(0); };
  auto le32 = [&](std::size_t at) -> std::uint32_t { return header.le32(at).value_or(0); };
  // Palette entries take 4 bytes, but 3 after the 12-byte header, whose size fields are also 16
  // bits wide instead of 32.
  std::size_t entry = 4;
  if (dib.header_size == 12) {
    dib.width = le16(4);
    dib.height = static_cast<std::int16_t>(le16(6));
    dib.bpp = le16(10);
    entry = 3;
  } else {
    if (dib.header_size < 16) return fail(bmp_error("unknown header size"));
    dib.width = static_cast<std::int32_t>(le32(4));
    dib.height = static_cast<std::int32_t>(le32(8));
    dib.bpp = le16(14);
    dib.compression = le32(16);
  }
  // A negative height marks rows stored from the top. The field is 64-bit here, so negating even
  // -2147483648 does not overflow.
  if (dib.height < 0) {
    dib.top_down = true;
    dib.height = -dib.height;
  }
  // Halved after the sign is gone and before the check for pixels, so an icon with a stored height
  // of 1 is refused as empty.
  if (ico) dib.height /= 2;
  if (dib.width <= 0 || dib.height <= 0) return fail(bmp_error("image has no pixels"));

  std::size_t at = dib.header_size;
  if (dib.compression == kBitFields || dib.compression == kAlphaBitFields) {
    const std::size_t count = dib.compression == kAlphaBitFields ? 4 : 3;
    // From 52 bytes on, the header itself holds the colour masks at offsets 40, 44 and 48; the
    // alpha mask at 52 needs a header of 56 bytes. The position after the header then needs no
    // adjustment.
    if (dib.header_size >= 52) {
      for (std::size_t i = 0; i < 4; ++i)
        if (44 + 4 * i <= dib.header_size && (i < count || dib.header_size >= 56)) dib.masks[i] = le32(40 + 4 * i);
    } else {
      // A 40-byte header keeps its masks right after itself.
      const util::ByteReader masks(data);
      for (std::size_t i = 0; i < count; ++i) {
        const auto mask = masks.le32(at + 4 * i);
        if (!mask) return fail(bmp_error("truncated bit masks"));
        dib.masks[i] = *mask;
      }
      // Steps over the masks, so that the palette, or an icon's pixels, are looked for after them.
      at += 4 * count;
    }
  } else if (dib.compression == kRgb) {
    if (dib.bpp == 16) {
      dib.masks[0] = 0x7C00, dib.masks[1] = 0x03E0, dib.masks[2] = 0x001F;
    } else if (dib.bpp == 24 || dib.bpp == 32) {
      // The masks apply to a value assembled with the first byte lowest. Pixels are stored blue,
      // green, red, so red ends up in bits 16 to 23.
      dib.masks[0] = 0xFF0000, dib.masks[1] = 0x00FF00, dib.masks[2] = 0x0000FF;
      // Plain 32-bit BMPs leave the fourth byte unused; an icon keeps alpha there,
      // and so does a BMP whose V4/V5 header names an alpha mask.
      if (dib.bpp == 32 && (ico || (dib.header_size >= 56 && le32(52) == 0xFF000000u)))
        dib.masks[3] = 0xFF000000u;
    }
  } else if (dib.compression == kRle8) {
    if (dib.bpp != 8) return fail(bmp_error("RLE8 needs 8 bits per pixel"));
  } else if (dib.compression == kRle4) {
    if (dib.bpp != 4) return fail(bmp_error("RLE4 needs 4 bits per pixel"));
  } else {
    return fail(bmp_error("unsupported compression " + std::to_string(dib.compression)));
  }

  if (dib.bpp == 1 || dib.bpp == 2 || dib.bpp == 4 || dib.bpp == 8) {
    // A count of 0 means the full palette, for example 256 colours at 8 bits; the 12-byte header
    // has no such field and reads as 0 too.
    std::uint32_t colours = le32(32);
    const std::uint32_t max = 1u << dib.bpp;
    if (colours == 0 || colours > max) colours = max;
    // Some writers cut the palette short; take what is there, the rest stays black.
    dib.palette.assign(static_cast<std::size_t>(max) * 3, 0);
    for (std::uint32_t i = 0; i < colours && at + entry <= data.size(); ++i, at += entry) {
      // Entries are stored blue first and are turned round to RGB here.
      dib.palette[i * 3 + 0] = static_cast<std::uint8_t>(data[at + 2]);
      dib.palette[i * 3 + 1] = static_cast<std::uint8_t>(data[at + 1]);
      dib.palette[i * 3 + 2] = static_cast<std::uint8_t>(data[at + 0]);
    }
  } else if (dib.bpp != 16 && dib.bpp != 24 && dib.bpp != 32) {
    return fail(bmp_error("unsupported bit depth " + std::to_string(dib.bpp)));
  }
  // An icon has no stored pixel offset, so decode_dib starts its pixels at this position.
  palette_end = at;
  return dib;
}

// Checks neither position nor index: the caller keeps x and y inside the image, and the palette
// covers each index of the bit depth.
void put_index(RgbaImage& image, const Dib& dib, std::size_t x, std::size_t y, std::uint32_t index) {
  std::uint8_t* p = image.pixels.data() + (y * image.width + x) * 4;
  p[0] = dib.palette[index * 3 + 0];
  p[1] = dib.palette[index * 3 + 1];
  p[2] = dib.palette[index * 3 + 2];
  p[3] = 255;
}

// Rows are normally stored from the bottom: with height 4, stored row 0 becomes output row 3.
std::size_t out_row(const Dib& dib, std::size_t stored_row) {
  return dib.top_down ? stored_row : static_cast<std::size_t>(dib.height) - 1 - stored_row;
}

Result<void, ImageError> read_uncompressed(Bytes pixels, const Dib& dib, RgbaImage& image) {
  // Rows are padded to 4 bytes. Three pixels of 24 bits are 72 bits, (72 + 31) / 32 = 3 words, so
  // 12 bytes.
  const std::uint64_t stride = (static_cast<std::uint64_t>(dib.width) * dib.bpp + 31) / 32 * 4;
  // This one check covers the reads below, which index the buffer directly.
  if (stride * static_cast<std::uint64_t>(dib.height) > pixels.size()) return fail(bmp_error("truncated pixel data"));
  const auto* base = byte_data(pixels);
  for (std::size_t row = 0; row < static_cast<std::size_t>(dib.height); ++row) {
    const std::uint8_t* src = base + row * stride;
    const std::size_t y = out_row(dib, row);
    for (std::size_t x = 0; x < static_cast<std::size_t>(dib.width); ++x) {
      if (dib.bpp <= 8) {
        const std::size_t bit = x * dib.bpp;
        // The leftmost pixel sits in the highest bits. At 4 bits, x = 1 starts at bit 4, so the
        // shift is 8 - 4 - 4 = 0 and the low half of the byte is taken.
        const std::uint32_t index = (src[bit / 8] >> (8 - dib.bpp - bit % 8)) & ((1u << dib.bpp) - 1);
        put_index(image, dib, x, y, index);
        continue;
      }
      std::uint32_t v = 0;
      if (dib.bpp == 16)
        v = src[x * 2] | src[x * 2 + 1] << 8;
      else if (dib.bpp == 24)
        v = src[x * 3] | src[x * 3 + 1] << 8 | static_cast<std::uint32_t>(src[x * 3 + 2]) << 16;
      else
        v = src[x * 4] | src[x * 4 + 1] << 8 | static_cast<std::uint32_t>(src[x * 4 + 2]) << 16 |
            static_cast<std::uint32_t>(src[x * 4 + 3]) << 24;
      std::uint8_t* p = image.pixels.data() + (y * image.width + x) * 4;
      p[0] = channel(v, dib.masks[0]);
      p[1] = channel(v, dib.masks[1]);
      p[2] = channel(v, dib.masks[2]);
      // Without an alpha mask the pixel is opaque.
      p[3] = dib.masks[3] ? channel(v, dib.masks[3]) : 255;
    }
  }
  return {};
}

// Run-length encoded bitmaps; pixels that a delta skips stay transparent.
Result<void, ImageError> read_rle(Bytes data, const Dib& dib, RgbaImage& image) {
  const auto w = static_cast<std::size_t>(dib.width), h = static_cast<std::size_t>(dib.height);
  const bool four = dib.compression == kRle4;
  std::size_t x = 0, row = 0, i = 0;
  // Runs may go past the right edge or the last row; such pixels are dropped, but x still
  // advances.
  auto put = [&](std::uint32_t index) {
    if (x < w && row < h) put_index(image, dib, x, out_row(dib, row), index);
    ++x;
  };
  while (i + 1 < data.size()) {
    const std::uint8_t count = static_cast<std::uint8_t>(data[i]);
    const std::uint8_t value = static_cast<std::uint8_t>(data[i + 1]);
    i += 2;
    if (count > 0) {
      // With 4-bit data the two halves of the value alternate, high half first: count 3 with value
      // 0x12 paints 1, 2, 1.
      for (std::uint32_t n = 0; n < count; ++n) put(four ? (n % 2 ? value & 0x0F : value >> 4) : value);
      continue;
    }
    if (value == 0) {  // end of line
      x = 0;
      ++row;
    } else if (value == 1) {  // end of bitmap
      return {};
    } else if (value == 2) {  // delta
      // Leaving the loop ends in the truncation error after it.
      if (i + 2 > data.size()) break;
      x += static_cast<std::uint8_t>(data[i]);
      row += static_cast<std::uint8_t>(data[i + 1]);
      i += 2;
    } else {  // absolute run, padded to a 16-bit boundary
      // Five 4-bit pixels take (5 + 1) / 2 = 3 bytes, and one padding byte follows, so i moves on
      // by 4.
      const std::size_t bytes = four ? (value + 1u) / 2 : value;
      if (i + bytes > data.size()) break;
      for (std::uint32_t n = 0; n < value; ++n) {
        const auto b = static_cast<std::uint8_t>(data[i + (four ? n / 2 : n)]);
        put(four ? (n % 2 ? b & 0x0F : b >> 4) : b);
      }
      i += bytes + (bytes & 1);
    }
    // Once the position is below the last row, the bitmap counts as complete even without an end
    // marker.
    if (row >= h) return {};
  }
  return fail(bmp_error("truncated run-length data"));
}

// Shared by files and icons; pixel_offset counts from the DIB header and is replaced when ico is
// set. Run-length images return before the icon mask is looked at.
Result<RgbaImage, ImageError> decode_dib(Bytes data, bool ico, std::size_t pixel_offset) {
  std::size_t palette_end = 0;
  const Dib dib = VORNELIC_TRY(read_dib(data, ico, palette_end));
  const auto size = rgba_buffer_size(static_cast<std::uint64_t>(dib.width), static_cast<std::uint64_t>(dib.height));
  if (!size)
    return fail(bmp_error("image of " + std::to_string(dib.width) + "x" + std::to_string(dib.height) +
                          " exceeds the 512 MiB decode limit"));
  if (ico) pixel_offset = palette_end;
  if (pixel_offset > data.size()) return fail(bmp_error("truncated pixel data"));
  // The buffer starts as zeros, which is what leaves pixels that run-length data never paints
  // transparent.
  RgbaImage image{static_cast<std::uint32_t>(dib.width), static_cast<std::uint32_t>(dib.height),
                  std::vector<std::uint8_t>(*size, 0)};
  const Bytes pixels = data.substr(pixel_offset);
  if (dib.compression == kRle8 || dib.compression == kRle4) {
    VORNELIC_TRY_VOID(read_rle(pixels, dib, image));
    return image;
  }
  VORNELIC_TRY_VOID(read_uncompressed(pixels, dib, image));
  if (!ico) return image;

  // The icon's 1-bit mask marks transparent pixels, unless 32-bit colour already
  // carries a real alpha channel.
  bool has_alpha = false;
  // Looks at each fourth byte until one is not 0. If all are 0, the alpha channel is taken as
  // unused and the mask decides.
  if (dib.bpp == 32)
    for (std::size_t i = 3; i < image.pixels.size() && !has_alpha; i += 4) has_alpha = image.pixels[i] != 0;
  if (has_alpha) return image;
  const std::uint64_t color_stride = (static_cast<std::uint64_t>(dib.width) * dib.bpp + 31) / 32 * 4;
  const std::uint64_t mask_stride = (static_cast<std::uint64_t>(dib.width) + 31) / 32 * 4;
  // The mask follows the colour rows. A 16x16 icon at 32 bits has 64-byte colour rows, so its mask
  // starts at 1024, with rows of 4 bytes.
  const std::uint64_t mask_at = color_stride * static_cast<std::uint64_t>(dib.height);
  // If the mask is cut short it is ignored as a whole and the pixels become opaque.
  const bool has_mask = mask_at + mask_stride * static_cast<std::uint64_t>(dib.height) <= pixels.size();
  for (std::size_t row = 0; row < static_cast<std::size_t>(dib.height); ++row) {
    const std::size_t y = out_row(dib, row);
    for (std::size_t x = 0; x < static_cast<std::size_t>(dib.width); ++x) {
      bool transparent = false;
      if (has_mask) {
        // Mask bits run from the highest down: x = 10 is in byte 1, shifted right by 5. The rows
        // follow the same order as the colour rows.
        const auto b = static_cast<std::uint8_t>(pixels[mask_at + row * mask_stride + x / 8]);
        transparent = (b >> (7 - x % 8)) & 1;
      }
      std::uint8_t* p = image.pixels.data() + (y * image.width + x) * 4;
      if (transparent)
        p[0] = p[1] = p[2] = p[3] = 0;
      else
        p[3] = 255;
    }
  }
  return image;
}

}  // namespace

// The DIB header follows the 14-byte file header.
Result<RgbaImage, ImageError> decode_bmp(Bytes bytes) {
  const util::ByteReader r(bytes);
  const auto offset = r.le32(10);
  if (!r.has(0, 14) || !r.matches(0, "BM") || !offset) return fail(bmp_error("not a BMP file"));
  // Offsets in the file count from its start, those in decode_dib from the DIB header: 54 becomes
  // 40. A value below 14 would wrap round in the subtraction.
  if (*offset < 14) return fail(bmp_error("bad pixel data offset"));
  return decode_dib(bytes.substr(14), false, *offset - 14);
}

// The 0 is a placeholder, since decode_dib works out the pixel position of an icon itself.
Result<RgbaImage, ImageError> decode_ico_dib(Bytes dib) { return decode_dib(dib, true, 0); }

}  // namespace vornelic::thumb_cache
