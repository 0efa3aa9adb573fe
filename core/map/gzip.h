#pragma once
// Whole-buffer gzip streams (RFC 1952) for the map's stored resources.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/util/result.h"

namespace vornelic::map {

// One gzip stream holding `bytes`, at zlib level `level` (1 fastest .. 9 smallest).
// Error: zlib's text.
[[nodiscard]] Result<std::string, std::string> gzip_compress(std::string_view bytes, int level);

// The content of exactly one complete gzip stream. Refused: not gzip, truncated,
// a bad checksum, bytes after the stream, or more than `max_output` bytes of content
// (a small stream may claim gigabytes). Error: the decoder's text.
[[nodiscard]] Result<std::string, std::string> gzip_inflate(std::string_view stream, std::size_t max_output);

}  // namespace vornelic::map
