#pragma once
// Which library-relative paths stand for files every device sees on the share.
#include <string_view>

namespace vornelic::library::share_status {

// False for "", a path with ":", "\\", NUL or another control character
// (U+0001-U+001F, U+007F) anywhere, an empty "/"-separated
// component, or a component that begins with "." (hidden files and the library's
// own folder are never named to other devices).
bool is_visible_path(std::string_view path);

}  // namespace vornelic::library::share_status
