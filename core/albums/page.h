#pragma once
// Pages of a manual album's members in the album's own order (key, then content
// hash), as grid rows with their thumbnails. The cursor is the last row's key,
// '|', and its content hash as 64 lowercase hex digits.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/library/db/pool.h"
#include "core/library/error.h"
#include "core/page/asset_row.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::albums::page {

// The visible members after `cursor` (the first page without one): present,
// with an asset this device has that is not in the trash. Limit: 200 when absent,
// then 1..=1000. A cursor without '|' fails ("malformed album page cursor").
[[nodiscard]] Result<vornelic::page::AssetPage, library::LibraryError> assets_page(library::db::Pool& pool,
                                                                         const std::filesystem::path& root,
                                                                         const Uuid& album_id,
                                                                         const std::optional<std::string>& cursor,
                                                                         std::optional<std::uint32_t> limit);

}  // namespace vornelic::albums::page
