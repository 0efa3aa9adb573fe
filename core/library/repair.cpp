/*
 * Fills in missing widths and heights in three stages: collect the incomplete rows, measure their
 * files, write the sizes back. The read's connection handle goes out of scope before measuring
 * starts, so slow file access does not hold it. An asset whose file cannot be opened or measured
 * gets no update, so its row still matches the query on the next run.
 */
#include "core/library/repair.h"

#include <utility>

#include "core/library/paths.h"
#include "core/observability/log.h"
#include "core/thumb_cache/image_size.h"
#include "core/util/confined.h"
#include "core/util/orientation.h"

namespace vornelic::library::repair {

namespace {
constexpr std::string_view kTarget = "vornelic_core::library::open";
}  // namespace

std::vector<MeasuredSize> measure_missing_sizes(const std::filesystem::path& root, const std::vector<MissingSize>& rows) {
  std::vector<MeasuredSize> out;
  for (const auto& row : rows) {
    // The catalog names the file: opened beneath the root, no link followed.
    auto file = util::open_regular_beneath(root, row.catalog_path);
    if (!file) continue;
    const auto size = thumb_cache::read_image_size(file->fd, row.catalog_path);
    if (!size) continue;
    std::int64_t w = size->width, h = size->height;
    // A row without an orientation counts as 1, which keeps the sides as read. With orientation 6,
    // a header of 4000 by 3000 gives width 3000 and height 4000.
    if (util::orientation_swaps_axes(row.orientation.value_or(1))) std::swap(w, h);
    out.push_back(MeasuredSize{row.asset_id, w, h});
  }
  return out;
}

Result<void, LibraryError> try_backfill_dimensions(db::Pool& pool, const std::filesystem::path& root) {
  std::vector<MissingSize> rows;
  {
    auto conn = pool.acquire();
    if (!conn) return fail(conn.error());
    // One missing side is enough to select a row; the update then writes both, so the pair comes
    // from a single measurement.
    auto st = (*conn)->prepare("SELECT id, original_path, orientation FROM assets WHERE width IS NULL OR height IS NULL");
    if (!st) return fail(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      rows.push_back(MissingSize{st->column_text(0), st->column_text(1), st->column_opt_int64(2)});
    }
  }
  if (rows.empty()) return {};

  const auto measured = measure_missing_sizes(root, rows);

  // One statement per row, no enclosing transaction: sizes written stay even when a
  // later update fails.
  auto conn = pool.acquire();
  if (!conn) return fail(conn.error());
  for (const auto& m : measured) {
    auto st = (*conn)->prepare("UPDATE assets SET width = ?1, height = ?2 WHERE id = ?3");
    if (!st) return fail(st.error());
    VORNELIC_TRY_VOID(st->bind(1, m.width).bind(2, m.height).bind(3, m.asset_id).run());
  }
  return {};
}

void backfill_dimensions(db::Pool& pool, const std::filesystem::path& root) {
  if (auto r = try_backfill_dimensions(pool, root); !r) {
    log::warn(kTarget, "asset dimension backfill failed", {{"error", r.error().display()}});
  }
}

}  // namespace vornelic::library::repair
