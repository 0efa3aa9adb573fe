/*
 * Writes a recognised page and its quads as compact JSON by appending to a string, and reads a
 * quad back under strict checks. The finite test guards that round trip: a non-finite number is
 * written as null, which the quad parser refuses.
 */
#include "core/ocr/page.h"

#include <cmath>

#include "core/editor/edit_stack.h"
#include "core/util/json_strict.h"

namespace vornelic::ocr {

std::string quad_json(const std::array<float, 8>& quad) {
  std::string out = "[";
  for (std::size_t i = 0; i < quad.size(); ++i) {
    if (i) out += ',';
    out += editor::format_f32(quad[i]);
  }
  out += ']';
  return out;
}

std::string page_json(const OcrPage& page) {
  std::string out = "{\"source_w\":" + std::to_string(page.source_w) + ",\"source_h\":" +
                    std::to_string(page.source_h) + ",\"lines\":[";
  for (std::size_t i = 0; i < page.lines.size(); ++i) {
    const OcrLine& line = page.lines[i];
    if (i) out += ',';
    out += "{\"quad\":" + quad_json(line.quad) + ",\"text\":";
    // The replace handler turns invalid UTF-8 into U+FFFD; the library's default handler would
    // throw on it.
    out += json::Value(line.text).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
    out += ",\"confidence\":" + editor::format_f32(line.confidence) + "}";
  }
  out += "]}";
  return out;
}

std::optional<std::array<float, 8>> parse_quad_json(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value || !value->is_array() || value->size() != 8) return std::nullopt;
  std::array<float, 8> quad{};
  for (std::size_t i = 0; i < 8; ++i) {
    const auto& v = (*value)[i];
    if (!v.is_number()) return std::nullopt;
    // Integers and fractions both convert here, so [0,0,10,0,10,5,0,5] is a valid quad.
    quad[i] = static_cast<float>(v.get<double>());
    if (!std::isfinite(quad[i])) return std::nullopt;  // past the f32 range
  }
  return quad;
}

bool line_is_finite(const OcrLine& line) {
  if (!std::isfinite(line.confidence)) return false;
  for (float v : line.quad)
    if (!std::isfinite(v)) return false;
  return true;
}

}  // namespace vornelic::ocr
