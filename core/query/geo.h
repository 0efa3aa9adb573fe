#pragma once
// The position of every live asset with both coordinates, for the map's markers.
#include <vector>

#include <nlohmann/json.hpp>

#include "core/library/db/pool.h"
#include "core/library/error.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::query::geo {

struct GeoPoint {
  Uuid asset_id;
  double latitude = 0;
  double longitude = 0;

  bool operator==(const GeoPoint&) const = default;
};

// Newest capture first, undated last, ties by id. All or nothing: a stored id that
// is no UUID or a coordinate that is no number fails the whole list.
[[nodiscard]] Result<std::vector<GeoPoint>, library::LibraryError> geo_points(library::db::Pool& pool);

// [{"asset_id", "latitude", "longitude"}, ...] in that key order.
nlohmann::ordered_json geo_points_json(const std::vector<GeoPoint>& points);

}  // namespace vornelic::query::geo
