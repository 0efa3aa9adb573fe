#pragma once
// Keyset pages of the grids: the timeline (newest capture first, undated last),
// recents (newest import first) and the trash (newest deletion first).
//
// Each page is the rows strictly after the cursor's position in its order. The
// shipped statements split that order into index ranges read one after the other
// (the rows tied with the cursor's sort value, the rows below it, the undated
// tail), each an index seek that stops after the rows still needed, instead of a
// single OR of three conditions that SQLite answers by sorting every live row.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/library/db/pool.h"
#include "core/library/error.h"
#include "core/page/asset_row.h"
#include "core/util/result.h"

namespace vornelic::query::timeline {

inline constexpr std::uint32_t kDefaultLimit = 200;
inline constexpr std::uint32_t kMaxLimit = 1000;

// Absent: 200; then clamped to 1..=1000.
std::uint32_t effective_limit(std::optional<std::uint32_t> limit);

enum class PageKind { timeline, recents, trash };

// The page after `cursor` (the first page without one), with its thumbnails; the
// next cursor is set exactly when the page is full. Recents and trash pages fill
// AssetPage::row_times with each row's import or deletion time.
[[nodiscard]] Result<page::AssetPage, library::LibraryError> page(library::db::Pool& pool, const std::filesystem::path& root,
                                                           PageKind kind, const std::optional<std::string>& cursor,
                                                           std::optional<std::uint32_t> limit);

// "imported_at_unix_ms" for recents, "deleted_at_unix_ms" for the trash, "" for
// the timeline.
std::string_view times_member(PageKind kind);

}  // namespace vornelic::query::timeline
