/*
 * Parses an SVG with librsvg, derives a raster size from the document's size and the requested
 * edge, draws with cairo and copies the pixels out as straight RGBA. The size has to be settled
 * before the surface is made, and drawing has to be finished and flushed before the pixels are
 * read. A failing step returns a DecodeError, and the owning pointers release whatever exists by
 * then.
 */
#include "core/thumb_cache/svg_decoder.h"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

namespace vornelic::thumb_cache {
namespace {

constexpr double kMinEdge = 1024;
constexpr double kMaxEdge = 4096;
constexpr std::uint64_t kMaxRasterWidth = 536870911;

struct GObjectUnref {
  void operator()(RsvgHandle* h) const { g_object_unref(h); }
};
struct SurfaceDestroy {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoDestroy {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};

// Takes ownership of the error: the text is copied before the free, and null gives a generic
// message.
std::string take_message(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Rounds halves away from zero, at least 1, saturating at the u32 range.
std::uint64_t raster_side(double value) {
  const double r = std::round(value);
  // The negated test also sends NaN to 1; with r < 1 it would reach the cast below, which is
  // undefined for NaN.
  if (!(r >= 1)) return 1;
  if (r >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint64_t>(r);
}

}  // namespace

Result<RgbaImage, DecodeError> rasterize_svg(Bytes bytes, std::uint32_t max_edge) {
  GError* error = nullptr;
  std::unique_ptr<RsvgHandle, GObjectUnref> handle(
      rsvg_handle_new_from_data(byte_data(bytes), bytes.size(), &error));
  if (!handle) return fail(DecodeError::failed("SVG parse failed: " + take_message(error)));

  double doc_w = 0, doc_h = 0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(handle.get(), &doc_w, &doc_h)) {
    // Relative width and height: the viewBox gives the document's size.
    gboolean has_w = FALSE, has_h = FALSE, has_vb = FALSE;
    RsvgLength lw, lh;
    RsvgRectangle vb;
    rsvg_handle_get_intrinsic_dimensions(handle.get(), &has_w, &lw, &has_h, &lh, &has_vb, &vb);
    if (has_vb) {
      doc_w = vb.width;
      doc_h = vb.height;
    } else {
      doc_w = doc_h = 100;
    }
  }
  // std::max returns its first argument when that is NaN, hence the separate test. The negated
  // comparisons below then reject a NaN width along with zero and negative ones.
  const double larger = std::isnan(doc_w) ? doc_h : std::max(doc_w, doc_h);
  if (!(larger > 0) || !(doc_w > 0)) return fail(DecodeError::failed("SVG parse failed: the document has no size"));

  // Edge 0 turns a 200x100 document into 1024x512 (scale 5.12). Edge 256 enlarges it to 256x128:
  // the edge is a target, not just a ceiling.
  double target = max_edge == 0 ? std::clamp(larger, kMinEdge, kMaxEdge) : std::min<double>(max_edge, kMaxEdge);
  const double scale = target / larger;
  const std::uint64_t rw = raster_side(doc_w * scale), rh = raster_side(doc_h * scale);
  const std::string dims = std::to_string(rw) + "x" + std::to_string(rh);
  const auto size = rgba_buffer_size(rw, rh);
  if (rw == 0 || rh == 0 || rw > kMaxRasterWidth || !size || rw > 32767 || rh > 32767)
    return fail(DecodeError::failed("SVG raster allocation failed for " + dims));

  std::unique_ptr<cairo_surface_t, SurfaceDestroy> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(rw), static_cast<int>(rh)));
  // cairo reports a failed creation through an error surface, not a null pointer, so the status
  // has to be asked.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    return fail(DecodeError::failed("SVG raster allocation failed for " + dims));
  {
    std::unique_ptr<cairo_t, CairoDestroy> cr(cairo_create(surface.get()));
    // Uses the rounded width, so the drawing fills the raster's width exactly, and one factor for
    // both axes keeps its proportions.
    const double s = static_cast<double>(rw) / doc_w;
    cairo_scale(cr.get(), s, s);
    const RsvgRectangle viewport{0, 0, doc_w, doc_h};
    if (!rsvg_handle_render_document(handle.get(), cr.get(), &viewport, &error))
      return fail(DecodeError::failed("SVG render failed: " + take_message(error)));
  }
  cairo_surface_flush(surface.get());

  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  RgbaImage image{static_cast<std::uint32_t>(rw), static_cast<std::uint32_t>(rh), {}};
  image.pixels.resize(*size);
  if (image.pixels.size() != rw * rh * 4 || !data)
    return fail(DecodeError::failed("SVG raster buffer mismatch for " + dims));
  std::uint8_t* out = image.pixels.data();
  for (std::uint64_t y = 0; y < rh; ++y) {
    const unsigned char* row = data + y * static_cast<std::uint64_t>(stride);
    for (std::uint64_t x = 0; x < rw; ++x, out += 4) {
      std::uint32_t argb;
      // An ARGB32 pixel is a 32-bit value in native byte order, so the shifts find the channels on
      // either endianness.
      std::memcpy(&argb, row + x * 4, 4);
      const std::uint8_t a = argb >> 24;
      std::uint8_t c[3] = {static_cast<std::uint8_t>(argb >> 16), static_cast<std::uint8_t>(argb >> 8),
                           static_cast<std::uint8_t>(argb)};
      // Undoes the premultiplication: a channel of 100 at alpha 128 becomes 100 / 0.502 + 0.5, cut
      // to 199. Alpha 0 would divide by zero and gets black; alpha 255 needs no change. The clamp
      // catches channels larger than their alpha.
      if (a == 0) {
        c[0] = c[1] = c[2] = 0;
      } else if (a != 255) {
        const float fa = static_cast<float>(a) / 255.0f;
        for (auto& v : c) v = static_cast<std::uint8_t>(std::clamp(static_cast<float>(v) / fa + 0.5f, 0.0f, 255.0f));
      }
      out[0] = c[0];
      out[1] = c[1];
      out[2] = c[2];
      out[3] = a;
    }
  }
  return image;
}

}  // namespace vornelic::thumb_cache
