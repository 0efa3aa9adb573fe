/*
 * Counts and sums the rows of the assets table, one integer per query through single. A NULL
 * deleted_at marks the assets that asset_totals covers; trash_count takes the others.
 */
#include "core/library/stats.h"

#include <nlohmann/json.hpp>

namespace vornelic::library::stats {

namespace {

Result<std::int64_t, LibraryError> single(db::Pool& pool, std::string_view sql) {
  auto conn = pool.acquire();
  if (!conn) return fail(conn.error());
  auto st = (*conn)->prepare(sql);
  if (!st) return fail(st.error());
  auto v = st->single_int64();
  if (!v) return fail(v.error());
  return *v;
}

// A plain cast would wrap a negative number: -1 would become 18446744073709551615.
std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

}  // namespace

std::string LibraryStats::to_json() const {
  // ordered_json keeps insertion order, so the keys appear in the text as assigned here.
  nlohmann::ordered_json j;
  j["library_uuid"] = library_uuid.to_string();
  j["schema_version"] = schema_version;
  j["asset_count"] = asset_count;
  j["total_size_bytes"] = total_size_bytes;
  return j.dump();
}

Result<LibraryStats, LibraryError> asset_totals(db::Pool& pool, const Manifest& manifest) {
  const auto count = VORNELIC_TRY(single(pool, "SELECT COUNT(*) FROM assets WHERE deleted_at IS NULL"));
  // SUM over no rows is NULL in SQL; COALESCE makes it 0 for a library without assets.
  const auto total = VORNELIC_TRY(single(pool, "SELECT COALESCE(SUM(size_bytes), 0) FROM assets WHERE deleted_at IS NULL"));
  return LibraryStats{manifest.library_uuid, manifest.schema_version, non_negative(count), non_negative(total)};
}

Result<std::uint64_t, LibraryError> trash_count(db::Pool& pool) {
  return non_negative(VORNELIC_TRY(single(pool, "SELECT COUNT(*) FROM assets WHERE deleted_at IS NOT NULL")));
}

}  // namespace vornelic::library::stats
