#pragma once
// The least of manual-album writing that an import needs: finding a live
// manual album by name, creating one, and appending assets to it, every change
// journaled as album and member ops.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/library/db/pool.h"
#include "core/library/error.h"
#include "core/oplog/journal.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::albums::manual {

// The first live manual album with exactly this name, as the catalog returns it.
[[nodiscard]] Result<std::optional<Uuid>, library::LibraryError> find_named_album(library::db::Connection& conn,
                                                                                 std::string_view name);

// A new manual album: its name, creation time and sort order journaled.
[[nodiscard]] Result<Uuid, library::LibraryError> create_album(library::db::Pool& pool,
                                                               const oplog::StampContext& stamp,
                                                               const std::string& name, std::int64_t created_at);

// Appends the assets (by id) that are not present members yet, after the last
// position, in list order; unknown ids are left out. One transaction.
[[nodiscard]] Result<std::size_t, library::LibraryError> add_assets(library::db::Pool& pool,
                                                                    const oplog::StampContext& stamp,
                                                                    const Uuid& album_id,
                                                                    const std::vector<Uuid>& asset_ids);

}  // namespace vornelic::albums::manual
