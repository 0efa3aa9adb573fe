#include "core/library/share_status.h"

namespace vornelic::library::share_status {

namespace {

// NUL would cut the path where the OS reads it; the other controls are no part
// of a name any device shows.
bool has_control(std::string_view path) {
  for (char c : path)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  return false;
}

}  // namespace

bool is_visible_path(std::string_view path) {
  if (path.empty() || path.find_first_of(":\\") != std::string_view::npos || has_control(path)) return false;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part.front() == '.') return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace vornelic::library::share_status
