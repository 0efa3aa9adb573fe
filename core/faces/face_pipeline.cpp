#include "core/faces/face_pipeline.h"

#include "core/library/library.h"

namespace vornelic::faces::face_pipeline {

Result<FaceScanCounts, library::db::DbError> pending_face_scan_counts(library::Library& library) {
  auto conn = VORNELIC_TRY(library.pool->acquire());
  auto st = VORNELIC_TRY(conn->prepare(
      "SELECT COALESCE(SUM(face_scan_status = 'pending'), 0), COUNT(*) FROM assets WHERE deleted_at IS NULL"));
  if (!VORNELIC_TRY(st.step())) return FaceScanCounts{};
  return FaceScanCounts{static_cast<std::uint64_t>(st.column_int64(0)), static_cast<std::uint64_t>(st.column_int64(1))};
}

}  // namespace vornelic::faces::face_pipeline
