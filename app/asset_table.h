#pragma once
#include <cstddef>
#include <span>
#include <string_view>
namespace vornelic::app {
struct EmbeddedAsset {
  std::string_view path;          // "/index.html", "/_app/immutable/entry/start.abc.js", ...
  std::string_view content_type;  // "text/html", "application/javascript", ...
  std::span<const unsigned char> brotli;  // Brotli-compressed bytes
};
// Sorted by path.
std::span<const EmbeddedAsset> embedded_assets();
}  // namespace vornelic::app
