/*
 * Reads the coordinates of live assets with one ordered query and turns the resulting list into
 * JSON, keeping its order.
 */
#include "core/query/geo.h"

#include "core/page/errors.h"

namespace vornelic::query::geo {

using page::catalog;
using page::check_failed;

Result<std::vector<GeoPoint>, library::LibraryError> geo_points(library::db::Pool& pool) {
  auto conn = VORNELIC_TRY(catalog(pool.acquire()));
  // `capture_time IS NULL` is 0 for dated rows and 1 for undated ones, so sorting by it first puts
  // undated assets last.
  auto st = VORNELIC_TRY(catalog(conn->prepare(
      "SELECT id, latitude, longitude FROM assets WHERE deleted_at IS NULL AND latitude IS NOT NULL "
      "AND longitude IS NOT NULL ORDER BY capture_time IS NULL, capture_time DESC, id ASC")));
  std::vector<GeoPoint> out;
  while (VORNELIC_TRY(catalog(st.step()))) {
    auto id = Uuid::parse(VORNELIC_TRY(catalog(st.read_text(0))));
    if (!id) return fail(check_failed("assets.id is not a UUID"));
    // The WHERE clause keeps NULLs out; text or a blob fails the read.
    const auto lat = VORNELIC_TRY(catalog(st.read_opt_double(1)));
    const auto lon = VORNELIC_TRY(catalog(st.read_opt_double(2)));
    // Given the WHERE clause, `value_or` merely unwraps here; 0 does not stand in for a missing
    // coordinate.
    out.push_back({*id, lat.value_or(0), lon.value_or(0)});
  }
  return out;
}

// Starting from `array()` makes an empty list serialize as `[]` and not as null.
nlohmann::ordered_json geo_points_json(const std::vector<GeoPoint>& points) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& p : points) {
    nlohmann::ordered_json row;
    row["asset_id"] = p.asset_id.to_string();
    row["latitude"] = p.latitude;
    row["longitude"] = p.longitude;
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace vornelic::query::geo
