#pragma once
// Keyset cursors: the sort value and the id of the last row of a page, as the
// text "<sort value>|<id>" that the interface hands back for the next page.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/library/error.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::page {

struct PageCursor {
  std::optional<std::int64_t> sort_value;  // capture time; absent for an undated row
  Uuid id;

  static std::string encode(std::optional<std::int64_t> sort_value, const Uuid& id);
  [[nodiscard]] static Result<PageCursor, library::LibraryError> decode(std::string_view text);
};

// Trash and recents cursors: the same text with a required sort value.
struct TimeCursor {
  std::int64_t sort_value = 0;
  Uuid id;
};

namespace assets_page_deleted {
std::string encode_cursor(std::int64_t sort_value, const Uuid& id);
[[nodiscard]] Result<TimeCursor, library::LibraryError> decode_cursor(std::string_view text);
}  // namespace assets_page_deleted

namespace assets_page_recents {
[[nodiscard]] Result<TimeCursor, library::LibraryError> decode_cursor(std::string_view text);
}  // namespace assets_page_recents

}  // namespace vornelic::page
