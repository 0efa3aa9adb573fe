#include "core/library/share_status.h"

namespace vornelic::library::share_status {

bool is_visible_path(std::string_view path) {
  if (path.empty() || path.find_first_of(":\\") != std::string_view::npos) return false;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part.front() == '.') return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace vornelic::library::share_status
