#include "core/query/capture_extremes.h"

#include "core/query/calendar.h"
#include "core/query/errors.h"

namespace vornelic::query {

bool CaptureExtremes::ranges_exact(std::int32_t offset_minutes) const {
  if (!any) return true;
  return integers && calendar::within_exact_years(oldest, newest, offset_minutes);
}

Result<CaptureExtremes, library::LibraryError> live_capture_extremes(library::db::Connection& conn) {
  CaptureExtremes out;
  for (const bool newest : {true, false}) {
    auto st = VORNELIC_TRY(catalog(conn.prepare(
        newest ? "SELECT capture_time FROM assets WHERE deleted_at IS NULL AND capture_time IS NOT NULL\n"
                 "ORDER BY capture_time DESC LIMIT 1"
               : "SELECT capture_time FROM assets WHERE deleted_at IS NULL AND capture_time IS NOT NULL\n"
                 "ORDER BY capture_time ASC LIMIT 1")));
    if (!VORNELIC_TRY(catalog(st.step()))) return out;
    out.any = true;
    if (st.column_type(0) != library::db::ColumnType::Integer) out.integers = false;
    (newest ? out.newest : out.oldest) = st.column_int64(0);
  }
  return out;
}

}  // namespace vornelic::query
