/*
 * Looks up many assets with one IN query and returns a map from id to file name and folder, so a
 * repeated id gives one entry.
 */
#include "core/search/file_info.h"

#include "core/page/errors.h"

namespace vornelic::search::file_info {

using page::catalog;
using page::check_failed;

Result<std::map<Uuid, FileInfo>, library::LibraryError> file_hits(library::db::Pool& pool, std::span<const Uuid> ids) {
  std::map<Uuid, FileInfo> out;
  if (ids.empty()) return out;
  std::string sql = "SELECT id, filename, original_path FROM assets WHERE id IN (";
  // Builds numbered placeholders, "?1,?2,?3" for three ids, which match the bind positions below.
  for (std::size_t i = 0; i < ids.size(); ++i) sql += (i ? ",?" : "?") + std::to_string(i + 1);
  sql += ")";
  auto conn = VORNELIC_TRY(catalog(pool.acquire()));
  auto st = VORNELIC_TRY(catalog(conn->prepare(sql)));
  for (std::size_t i = 0; i < ids.size(); ++i) st.bind(static_cast<int>(i + 1), ids[i].to_string());
  while (VORNELIC_TRY(catalog(st.step()))) {
    auto id = Uuid::parse(VORNELIC_TRY(catalog(st.read_text(0))));
    if (!id) return fail(check_failed("assets.id is not a UUID"));
    FileInfo info;
    info.filename = VORNELIC_TRY(catalog(st.read_text(1)));
    const std::string path = VORNELIC_TRY(catalog(st.read_text(2)));
    const auto slash = path.rfind('/');
    // "trips/rome/a.jpg" gives "trips/rome"; both "a.jpg" and "/a.jpg" give an empty folder.
    info.folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
    out.emplace(*id, std::move(info));
  }
  return out;
}

}  // namespace vornelic::search::file_info
