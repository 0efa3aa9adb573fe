#include "core/faces/ties.h"

#include <algorithm>
#include <limits>

#include "core/oplog/store.h"

namespace vornelic::faces::ties {

Result<json::Value, library::LibraryError> person_ties(library::db::Pool& pool, bool include_hidden) {
  // No test of retired: the person log moves every face of a retired person away.
  const std::string sql =
      "SELECT fa.person_id AS person_a, fb.person_id AS person_b,\n"
      "  COUNT(DISTINCT fa.asset_id) AS shared_photographs\n"
      "FROM faces fa\n"
      "JOIN faces fb ON fa.asset_id = fb.asset_id AND fa.person_id < fb.person_id\n"
      "JOIN people pa ON pa.id = fa.person_id\n"
      "JOIN people pb ON pb.id = fb.person_id\n" +
      std::string(include_hidden ? "" : "WHERE COALESCE(pa.hidden, 0) = 0 AND COALESCE(pb.hidden, 0) = 0\n") +
      "GROUP BY fa.person_id, fb.person_id\n"
      "ORDER BY shared_photographs DESC, fa.person_id ASC, fb.person_id ASC";
  auto conn = pool.acquire();
  if (!conn) return fail(conn.error());
  auto st = VORNELIC_TRY(oplog::prepare(**conn, sql));
  json::Value out = json::Value::array();
  while (VORNELIC_TRY(oplog::step(st))) {
    json::Value tie = json::Value::object();
    for (int col : {0, 1}) {
      const std::string text = st.column_text(col);
      const auto id = Uuid::parse(text);
      if (!id)
        return fail(library::LibraryError::io({}, IoError::with_text(std::errc::invalid_argument, uuid_fault(text))));
      tie[col == 0 ? "person_a" : "person_b"] = id->to_string();
    }
    tie["shared_photographs"] = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(st.column_int64(2), 0, std::numeric_limits<std::uint32_t>::max()));
    out.push_back(std::move(tie));
  }
  return out;
}

}  // namespace vornelic::faces::ties
