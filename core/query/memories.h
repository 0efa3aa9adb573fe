#pragma once
// On-this-day memories: live assets captured on one local calendar day in the
// years before a given one, newest year first.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/library/db/pool.h"
#include "core/library/error.h"
#include "core/page/asset_row.h"
#include "core/query/calendar.h"
#include "core/query/plan.h"
#include "core/util/result.h"

namespace vornelic::query {

struct Memories {
  std::vector<page::AssetRow> rows;
  std::vector<std::pair<std::string, std::int32_t>> capture_year_by_id;  // row id text -> local year
  page::ThumbMap thumbs;

  // {"rows", "thumbs", "capture_year_by_id"}
  nlohmann::ordered_json to_json() const;
};

namespace memories {

inline constexpr std::uint32_t kMaxLimit = 1000;

// Month 1..=12 (checked first), day 1..=31.
[[nodiscard]] Result<void, library::LibraryError> check_month_day(unsigned month, unsigned day);

// The rows (0 -> 1, above 1000 -> 1000) and their years; no thumbnails.
[[nodiscard]] Result<Memories, library::LibraryError> on_this_day(library::db::Pool& pool, const calendar::Zone& zone,
                                                                 unsigned month, unsigned day, std::int32_t before_year,
                                                                 std::uint32_t limit, Plan plan = Plan::fast);

// on_this_day, then the thumbnail rows of its rows.
[[nodiscard]] Result<Memories, library::LibraryError> with_thumbs(library::db::Pool& pool,
                                                                 const std::filesystem::path& root,
                                                                 const calendar::Zone& zone, unsigned month,
                                                                 unsigned day, std::int32_t before_year,
                                                                 std::uint32_t limit, Plan plan = Plan::fast);

}  // namespace memories
}  // namespace vornelic::query
