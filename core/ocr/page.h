#pragma once
// A text page: what recognition found in one photo, with the size of the
// upright image the quads are measured in. Its JSON form is what the commands
// reply; the quad's JSON text is how a line's place is stored.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ocr/pack_engine.h"

namespace vornelic::ocr {

struct OcrPage {
  std::uint32_t source_w = 0;
  std::uint32_t source_h = 0;
  std::vector<OcrLine> lines;  // reading order
  bool operator==(const OcrPage&) const = default;
};

// {"source_w":…,"source_h":…,"lines":[{"quad":[…],"text":…,"confidence":…}]},
// numbers in their shortest f32 form, a non-finite one as null.
std::string page_json(const OcrPage& page);

// "[x0,y0,…,x3,y3]" in the same number form.
std::string quad_json(const std::array<float, 8>& quad);
// Exactly eight numbers in a JSON array (white space allowed around and
// between them); nothing for anything else.
std::optional<std::array<float, 8>> parse_quad_json(std::string_view text);

// Whether every number of the line can be stored and read back.
bool line_is_finite(const OcrLine& line);

}  // namespace vornelic::ocr
