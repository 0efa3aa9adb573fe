#pragma once
// AssetRow: the grid record of one asset, shared by every grid query, and the
// JSON forms of a list of rows and of a keyset page.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/library/db/statement.h"
#include "core/library/error.h"
#include "core/page/asset_kind.h"
#include "core/page/thumbs.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::page {

struct AssetRow {
  Uuid id;
  AssetKind kind = AssetKind::other;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> duration_ms;
  std::optional<std::int64_t> capture_time;
  std::optional<std::uint32_t> orientation;
  bool favorite = false;
  std::optional<std::uint32_t> rating;
  bool has_edits = false;
  bool missing = false;

  nlohmann::ordered_json to_json() const;
  bool operator==(const AssetRow&) const = default;
};

// The grid columns of a statement, found by name once per statement.
namespace asset_row {

// The eleven grid column expressions, in order, for statements over `assets a`.
inline constexpr std::string_view kGridColumns =
    "a.id, a.kind, a.width, a.height, a.duration_ms, a.capture_time, a.orientation, a.favorite, a.rating,\n"
    "EXISTS(SELECT 1 FROM edits ed WHERE ed.asset_id = a.id) AS has_edits, a.missing_since IS NOT NULL AS missing";

class Columns {
 public:
  // Fails (database variant) when a statement lacks one of the eleven names.
  [[nodiscard]] static Result<Columns, library::LibraryError> resolve(const library::db::Statement& st);
  std::array<int, 11> index{};
};

// Decodes the current row; `id_text` receives the id as stored when given.
[[nodiscard]] Result<AssetRow, library::LibraryError> decode(const library::db::Statement& st, const Columns& columns,
                                                             std::string* id_text = nullptr);

}  // namespace asset_row

// Stored integers narrowed to u32: NULL, negatives and values above 2^32-1 are absent.
std::optional<std::uint32_t> narrow_u32(std::optional<std::int64_t> v);

// {"rows": [...]} member writer.
void write_rows(nlohmann::ordered_json& out, const std::vector<AssetRow>& rows);

// A keyset page: rows, the cursor of the next page, the rows' thumbnails.
struct AssetPage {
  std::vector<AssetRow> rows;
  std::optional<std::string> next_cursor;
  ThumbMap thumbs;
  // The import or deletion time per row id (recents and trash pages only).
  std::vector<std::pair<std::string, std::int64_t>> row_times;

  // {"rows", "next_cursor", "thumbs"} and, when `times_member` is not empty, that
  // member with row_times.
  nlohmann::ordered_json to_json(std::string_view times_member = {}) const;
};

}  // namespace vornelic::page
