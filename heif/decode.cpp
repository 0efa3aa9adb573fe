/*
 * Decodes the primary image of a HEIC or AVIF file held in memory into a tightly packed 8-bit RGBA
 * image, with libheif. decode drives it all: init readies the library once, then the size the file
 * declares is checked before any pixels are decoded, and the decoded plane is checked against it
 * before the rows are copied. The pixels come out as coded, with the container's rotation and crop
 * left unapplied. A failed decode goes through ensure_decoder, which answers with an install hint
 * instead of the library's error when no decoder for the codec is present.
 */
#include "heif/decode.h"

#include <libheif/heif.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/util/file_io.h"

namespace vornelic::heif {
namespace {

// Null for a code not listed here, such as one added by another libheif release; error_text then
// prints the number.
const char* code_name(heif_error_code code) {
  switch (code) {
    case heif_error_Color_profile_does_not_exist: return "Color profile does not exist";
    case heif_error_Decoder_plugin_error: return "Decoder plugin error";
    case heif_error_Encoder_plugin_error: return "Encoder plugin error";
    case heif_error_Encoding_error: return "Encoding error";
    case heif_error_Input_does_not_exist: return "Input does not exist";
    case heif_error_Invalid_input: return "Invalid input";
    case heif_error_Memory_allocation_error: return "Memory allocation error";
    case heif_error_Ok: return "Ok";
    case heif_error_Plugin_loading_error: return "Plugin loading error";
    case heif_error_Unsupported_feature: return "Unsupported feature";
    case heif_error_Unsupported_filetype: return "Unsupported filetype";
    case heif_error_Usage_error: return "Usage error";
  }
  return nullptr;
}

// Same contract as code_name: null means no name is known, and the caller falls back to the
// number.
const char* subcode_name(heif_suberror_code code) {
  switch (code) {
    case heif_suberror_Auxiliary_image_type_unspecified: return "Auxiliary image type unspecified";
    case heif_suberror_Cannot_read_plugin_directory: return "Cannot read plugin directory";
    case heif_suberror_Cannot_write_output_data: return "Cannot write output data";
    case heif_suberror_End_of_data: return "End of data";
    case heif_suberror_Invalid_box_size: return "Invalid box size";
    case heif_suberror_Invalid_clean_aperture: return "Invalid clean aperture";
    case heif_suberror_Invalid_fractional_number: return "Invalid fractional number";
    case heif_suberror_Invalid_grid_data: return "Invalid grid data";
    case heif_suberror_Invalid_image_size: return "Invalid image size";
    case heif_suberror_Invalid_overlay_data: return "Invalid overlay data";
    case heif_suberror_Invalid_parameter_value: return "Invalid parameter value";
    case heif_suberror_Invalid_pixi_box: return "Invalid pixi box";
    case heif_suberror_Ipma_box_references_nonexisting_property: return "Ipma box references nonexisting property";
    case heif_suberror_Missing_grid_images: return "Missing grid images";
    case heif_suberror_No_av1C_box: return "No av1C box";
    case heif_suberror_No_ftyp_box: return "No ftyp box";
    case heif_suberror_No_hdlr_box: return "No hdlr box";
    case heif_suberror_No_hvcC_box: return "No hvcC box";
    case heif_suberror_No_idat_box: return "No idat box";
    case heif_suberror_No_iinf_box: return "No iinf box";
    case heif_suberror_No_iloc_box: return "No iloc box";
    case heif_suberror_No_infe_box: return "No infe box";
    case heif_suberror_No_ipco_box: return "No ipco box";
    case heif_suberror_No_ipma_box: return "No ipma box";
    case heif_suberror_No_iprp_box: return "No iprp box";
    case heif_suberror_No_iref_box: return "No iref box";
    case heif_suberror_No_item_data: return "No item data";
    case heif_suberror_No_meta_box: return "No meta box";
    case heif_suberror_No_or_invalid_primary_item: return "No or invalid primary item";
    case heif_suberror_No_pict_handler: return "No pict handler";
    case heif_suberror_No_pitm_box: return "No pitm box";
    case heif_suberror_No_properties_assigned_to_item: return "No properties assigned to item";
    case heif_suberror_Nonexisting_image_channel_referenced: return "Nonexisting image channel referenced";
    case heif_suberror_Nonexisting_item_referenced: return "Nonexisting item referenced";
    case heif_suberror_Null_pointer_argument: return "Null pointer argument";
    case heif_suberror_Overlay_image_outside_of_canvas: return "Overlay image outside of canvas";
    case heif_suberror_Plugin_is_not_loaded: return "Plugin is not loaded";
    case heif_suberror_Plugin_loading_error: return "Plugin loading error";
    case heif_suberror_Security_limit_exceeded: return "Security limit exceeded";
    case heif_suberror_Unknown_NCLX_color_primaries: return "Unknown NCLX color primaries";
    case heif_suberror_Unknown_NCLX_matrix_coefficients: return "Unknown NCLX matrix coefficients";
    case heif_suberror_Unknown_NCLX_transfer_characteristics: return "Unknown NCLX transfer characteristics";
    case heif_suberror_Unknown_color_profile_type: return "Unknown color profile type";
    case heif_suberror_Unspecified: return "Unspecified";
    case heif_suberror_Unsupported_bit_depth: return "Unsupported bit depth";
    case heif_suberror_Unsupported_codec: return "Unsupported codec";
    case heif_suberror_Unsupported_color_conversion: return "Unsupported color conversion";
    case heif_suberror_Unsupported_data_version: return "Unsupported data version";
    case heif_suberror_Unsupported_header_compression_method: return "Unsupported header compression method";
    case heif_suberror_Unsupported_image_type: return "Unsupported image type";
    case heif_suberror_Unsupported_item_construction_method: return "Unsupported item construction method";
    case heif_suberror_Unsupported_parameter: return "Unsupported parameter";
    case heif_suberror_Unsupported_plugin_version: return "Unsupported plugin version";
    case heif_suberror_Unsupported_writer_version: return "Unsupported writer version";
    case heif_suberror_Wrong_tile_image_chroma_format: return "Wrong tile image chroma format";
    case heif_suberror_Wrong_tile_image_pixel_depth: return "Wrong tile image pixel depth";
  }
  return nullptr;
}

// The hints name what gives libheif its decoders on Debian 12, where libde265 and
// dav1d/libaom are built into the libheif1 package rather than shipped as plug-ins.
constexpr const char* kNoHevcHint =
    "libheif has no HEVC decoder installed; install libheif with its libde265 decoder (Debian: the `libheif1` "
    "and `libde265-0` packages) and import again";
constexpr const char* kNoAv1Hint =
    "libheif has no AV1 decoder installed; install libheif with an AV1 decoder (Debian: the `libheif1` package "
    "with `libdav1d6` or `libaom3`) and import again";

// This and the next three are deleters for unique_ptr, each pairing a libheif object with its own
// release function. unique_ptr does not call them for a null pointer.
struct ContextFree {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleRelease {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct OptionsFree {
  void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};
struct ImageRelease {
  void operator()(heif_image* i) const { heif_image_release(i); }
};

// Zero and negative sides are rejected along with those above kMaxSide, so a side that passes can
// be cast to unsigned without changing its value.
bool out_of_range(std::int64_t side) { return side <= 0 || side > kMaxSide; }

// Tells the codec from the file's brands, and serves only to pick the format that ensure_decoder
// asks about. Whatever is not recognized as AV1 counts as HEVC.
Codec codec_of(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  // libheif takes the length as an int; the cap of 1 MiB keeps the cast in range, and the brands
  // stand at the start of the file.
  const int len = static_cast<int>(std::min<std::size_t>(bytes.size(), 1u << 20));
  // An ISO media file opens with a 4-byte box size and "ftyp", so bytes 8 to 11 are the major
  // brand.
  if (bytes.size() >= 12 && (bytes.substr(8, 4) == "avif" || bytes.substr(8, 4) == "avis")) return Codec::Av1;
  // The major brand may be a generic one, so the compatible brands are asked next. The function
  // returns 1 for found and other values for absent or unusable data, hence the comparisons with
  // 1. A file listing both avif and heic stays HEVC.
  if (len >= 12 && heif_has_compatible_brand(data, len, "avif") == 1 &&
      heif_has_compatible_brand(data, len, "heic") != 1)
    return Codec::Av1;
  return Codec::Hevc;
}

}  // namespace

std::string HeifError::display() const {
  if (kind_ == Kind::InvalidBuffer)
    return "HEIC decode produced an invalid " + std::to_string(width_) + "x" + std::to_string(height_) + " buffer";
  return "HEIC decode failed: " + text_;
}

// Builds "code (sub-code) message", for instance "Invalid input (No ftyp box) " followed by
// libheif's message. Unnamed codes give "error 99 (sub-code 7) ", and a null message adds nothing.
std::string error_text(const heif_error& error) {
  const char* code = code_name(error.code);
  const char* sub = subcode_name(error.subcode);
  std::string text = code ? code : "error " + std::to_string(static_cast<int>(error.code));
  text += " (";
  text += sub ? sub : "sub-code " + std::to_string(static_cast<int>(error.subcode));
  text += ") ";
  text += error.message ? error.message : "";
  return text;
}

// An empty result means that there is no bundle directory to load from: the variable is unset, not
// valid UTF-8, or only white space. "/opt/app " gives "/opt/app/usr/lib/libheif/plugins".
std::string bundle_plugin_dir(const char* appdir) {
  if (!appdir) return {};
  std::string_view value(appdir);
  if (!util::is_valid_utf8(value)) return {};
  // Unicode white space at both ends: ASCII space and controls, NEL, NBSP and the
  // U+2000 block, line/paragraph separators, U+205F and U+3000.
  auto strip = [&](bool front) {
    static constexpr std::string_view kWide[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80",
                                                 "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
                                                 "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
                                                 "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                                 "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    // Takes one character off the chosen end per round and starts over, so a mixed run such as a
    // space, an NBSP and a tab goes completely. It stops at the first character that is not white
    // space, or when nothing is left.
    for (;;) {
      if (value.empty()) return;
      const char c = front ? value.front() : value.back();
      // The range from tab to carriage return covers the ASCII controls 9 to 13. Bytes of
      // multi-byte characters fall through to the table.
      if (c == ' ' || (c >= '\t' && c <= '\r')) {
        front ? value.remove_prefix(1) : value.remove_suffix(1);
        continue;
      }
      bool removed = false;
      for (auto w : kWide) {
        // Whole sequences are compared, never single bytes. As the text is valid UTF-8 and each
        // sequence begins with a lead byte, a match at the back cannot be the tail of some longer
        // character.
        if (front ? value.starts_with(w) : value.ends_with(w)) {
          front ? value.remove_prefix(w.size()) : value.remove_suffix(w.size());
          removed = true;
          break;
        }
      }
      if (!removed) return;
    }
  };
  strip(true);
  strip(false);
  if (value.empty()) return {};
  return std::string(value) + "/usr/lib/libheif/plugins";
}

// Runs once per process; threads that arrive meanwhile wait until the plugins are loaded. A failed
// load is only printed, because decoders built into libheif may still do the work.
void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    heif_init(nullptr);
    const std::string dir = bundle_plugin_dir(std::getenv("APPDIR"));
    // Without a bundle, libheif is left with what heif_init has set up.
    if (dir.empty()) return;
    const heif_error err = heif_load_plugins(dir.c_str(), nullptr, nullptr, 0);
    if (err.code != heif_error_Ok)
      std::fprintf(stderr, "libheif: could not load plugins from %s: %s\n", dir.c_str(), error_text(err).c_str());
  });
}

// Installs and loads nothing: it only chooses the message for a failed decode. If libheif lists a
// decoder for the format, the failure has another cause and its own error is returned.
std::string ensure_decoder(const heif_error& error, Codec codec) {
  // Room for one descriptor is enough, since only whether the count is above zero matters.
  const heif_decoder_descriptor* found[1] = {nullptr};
  const auto format = codec == Codec::Hevc ? heif_compression_HEVC : heif_compression_AV1;
  if (heif_get_decoder_descriptors(format, found, 1) > 0) return error_text(error);
  return codec == Codec::Hevc ? kNoHevcHint : kNoAv1Hint;
}

Result<util::RgbaImage, HeifError> decode(std::string_view bytes) {
  init();
  // Declared before the handle, options and image, so it is destroyed after them.
  std::unique_ptr<heif_context, ContextFree> ctx(heif_context_alloc());
  if (!ctx) return fail(HeifError::message("libheif could not allocate a context"));
  // Without a copy: `bytes` outlives the context, which is freed on every path.
  heif_error err = heif_context_read_from_memory_without_copy(ctx.get(), bytes.data(), bytes.size(), nullptr);
  if (err.code != heif_error_Ok) return fail(HeifError::message(error_text(err)));
  heif_image_handle* raw_handle = nullptr;
  err = heif_context_get_primary_image_handle(ctx.get(), &raw_handle);
  if (err.code != heif_error_Ok) return fail(HeifError::message(error_text(err)));
  // Owned only once the call has succeeded; from here on each return releases it.
  std::unique_ptr<heif_image_handle, HandleRelease> handle(raw_handle);

  const int hw = heif_image_handle_get_width(handle.get()), hh = heif_image_handle_get_height(handle.get());
  // The size as shown, after the container's rotation and crop. In the error, max with 0 keeps a
  // negative side from turning into a huge unsigned number: -1 is reported as 0, not 4294967295.
  if (out_of_range(hw) || out_of_range(hh))
    return fail(HeifError::invalid_buffer(static_cast<std::uint32_t>(std::max(hw, 0)),
                                          static_cast<std::uint32_t>(std::max(hh, 0))));
  // The container's size of the coded image (before rotation and crop), which the
  // decoded plane must match: a small file may declare a small image and carry a
  // huge coded one. libheif compares the coded size in the stream's parameter sets
  // with the context's limit (sides above it fail) before decoding anything.
  const int iw = heif_image_handle_get_ispe_width(handle.get()), ih = heif_image_handle_get_ispe_height(handle.get());
  // Both sides may be in range while the buffer they need together is still refused, hence the
  // second test. A 4032x3024 image that passes gets a limit of 4032 + 64 = 4096 below.
  if (out_of_range(iw) || out_of_range(ih) ||
      !util::rgba_buffer_size(static_cast<std::uint64_t>(iw), static_cast<std::uint64_t>(ih)))
    return fail(HeifError::invalid_buffer(static_cast<std::uint32_t>(std::max(iw, 0)),
                                          static_cast<std::uint32_t>(std::max(ih, 0))));
  // The coded size counts whole coding blocks (up to 64 pixels, the rest cropped
  // on output), so the limit leaves that much room above the larger side.
  heif_context_set_maximum_image_size_limit(ctx.get(), std::max(iw, ih) + 64);

  std::unique_ptr<heif_decoding_options, OptionsFree> options(heif_decoding_options_alloc());
  if (!options) return fail(HeifError::message("libheif could not allocate decoding options"));
  // With the transformations applied, a 4032x3024 image with a quarter turn would come out as
  // 3024x4032 and fail the comparison with the coded size further down.
  options->ignore_transformations = 1;
  // Deeper images, such as 10-bit ones, are brought down to 8 bits per channel to fit the RGBA8
  // output.
  options->convert_hdr_to_8bit = 1;

  heif_image* raw_image = nullptr;
  err = heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, options.get());
  std::unique_ptr<heif_image, ImageRelease> image(raw_image);
  // The image is already owned at this point, so it is released on this path too. A success code
  // without an image is also treated as a failure.
  if (err.code != heif_error_Ok || !image) return fail(HeifError::message(ensure_decoder(err, codec_of(bytes))));

  // Receives the distance in bytes between the starts of two rows, which may include padding.
  int stride = 0;
  const std::uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  if (!plane) return fail(HeifError::message("libheif returned no interleaved RGBA plane"));
  const int w = heif_image_get_width(image.get(), heif_channel_interleaved);
  const int h = heif_image_get_height(image.get(), heif_channel_interleaved);
  // An exact match is required, so what is allocated and copied below has the size that was
  // checked before decoding.
  if (out_of_range(w) || out_of_range(h) || w != iw || h != ih)
    return fail(HeifError::invalid_buffer(static_cast<std::uint32_t>(std::max(w, 0)),
                                          static_cast<std::uint32_t>(std::max(h, 0))));
  const auto width = static_cast<std::uint32_t>(w), height = static_cast<std::uint32_t>(h);
  // 8 bits per channel were asked for; anything else cannot be copied as RGBA8.
  if (heif_image_get_bits_per_pixel_range(image.get(), heif_channel_interleaved) != 8 ||
      heif_image_get_bits_per_pixel(image.get(), heif_channel_interleaved) != 32)
    return fail(HeifError::invalid_buffer(width, height));

  // Computed in 64 bits, as is the total size below: 4030 pixels make a row of 16120 bytes.
  const std::uint64_t row = static_cast<std::uint64_t>(width) * 4;
  // A stride shorter than a row would make the copy run past the end of the last row in the plane.
  if (stride < 0 || static_cast<std::uint64_t>(stride) < row) return fail(HeifError::invalid_buffer(width, height));
  util::RgbaImage out{width, height, {}};
  out.pixels.resize(row * height);  // the container's size, within the decode limit
  // Copied row by row to drop the padding: with rows of 16120 bytes and a stride of 16128, row 2
  // is read at 32256 and written at 32240.
  for (std::uint32_t y = 0; y < height; ++y)
    std::memcpy(out.pixels.data() + y * row, plane + static_cast<std::uint64_t>(y) * stride, row);
  if (out.pixels.size() < row * height) return fail(HeifError::invalid_buffer(width, height));
  // The result holds its own copy of the pixels, so it stays valid when the libheif objects are
  // released on return.
  return out;
}

}  // namespace vornelic::heif
