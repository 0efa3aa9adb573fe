#include "core/exif/parse.h"

#include "core/util/file_io.h"

namespace vornelic::exif::parse {

std::optional<std::string> decode_user_comment(std::string_view bytes) {
  if (bytes.size() < 8) return std::nullopt;
  const std::string_view code = bytes.substr(0, 8);
  if (code != std::string_view("ASCII\0\0\0", 8) && code != std::string_view("\0\0\0\0\0\0\0\0", 8))
    return std::nullopt;
  std::string_view rest = bytes.substr(8);
  if (!util::is_valid_utf8(rest)) return std::nullopt;
  auto trimmed = [](char c) { return c == '\0' || c == ' '; };
  while (!rest.empty() && trimmed(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && trimmed(rest.back())) rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

}  // namespace vornelic::exif::parse
