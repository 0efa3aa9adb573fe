#pragma once
// Thumbnail rows of assets: the files recorded in `thumbs`, per asset.
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/library/db/pool.h"
#include "core/library/error.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::page {

struct ThumbRow {
  std::uint32_t size = 0;  // the tier: the longest edge the file was made for
  std::string path;        // absolute, lossy UTF-8
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const ThumbRow&) const = default;
};

// Asset id -> its rows in ascending size.
using ThumbMap = std::map<Uuid, std::vector<ThumbRow>>;

// One asset's rows as a JSON array of {size, path, width, height}.
nlohmann::ordered_json serialize(const std::vector<ThumbRow>& rows);
// The `thumbs` member: {"<asset id>": [rows...], ...}.
nlohmann::ordered_json thumbs_json(const ThumbMap& thumbs);

namespace thumbs {

// The ids a single lookup statement binds at most. Longer lists (a page of
// 1000, a memories reply, the samples of every day bucket of a library) are
// split into chunks that are looked up side by side, and no list can exceed the
// catalog's host-parameter limit; a page of the default 200 takes one statement.
inline constexpr std::size_t kIdsPerStatement = 250;

// The rows of these assets; none for an empty list (no statement runs).
[[nodiscard]] Result<ThumbMap, library::LibraryError> thumbs_for_assets(library::db::Pool& pool,
                                                                       const std::filesystem::path& root,
                                                                       std::span<const Uuid> ids);

// The same rows read on `conn` alone, one chunk after the other, in the
// connection's current transaction (for a reply read side by side elsewhere).
[[nodiscard]] Result<ThumbMap, library::LibraryError> thumbs_on_connection(library::db::Connection& conn,
                                                                          const std::filesystem::path& root,
                                                                          std::span<const Uuid> ids);

}  // namespace thumbs
}  // namespace vornelic::page
