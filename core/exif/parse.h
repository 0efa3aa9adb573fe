#pragma once
// Small pieces of EXIF value decoding shared by import and classification.
#include <optional>
#include <string>
#include <string_view>

namespace vornelic::exif::parse {

// The EXIF UserComment value: an 8-byte character code, then the text. Only the
// "ASCII\0\0\0" and all-zero codes are read; the rest must be UTF-8. Zero bytes and
// spaces are trimmed at both ends; an empty result is none.
std::optional<std::string> decode_user_comment(std::string_view bytes);

}  // namespace vornelic::exif::parse
