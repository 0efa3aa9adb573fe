/*
 * Lists live videos that have no row in `thumbs`, with each stored path resolved against the
 * library root, and turns such lists into JSON. The first failed read or bad id ends the listing
 * with an error instead of a shorter list.
 */
#include "core/query/missing_video_thumbs.h"

#include "core/library/paths.h"
#include "core/page/errors.h"
#include "core/util/file_io.h"

namespace vornelic::query {

using page::catalog;
using page::check_failed;

nlohmann::ordered_json to_json(const std::vector<MissingVideoThumb>& rows) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& row : rows) {
    nlohmann::ordered_json item;
    item["id"] = row.id.to_string();
    item["original_path"] = row.original_path;
    // The key is present even without a MIME type, as null. Both branches are wrapped in the JSON
    // type because the conditional needs a common one.
    item["mime_type"] = row.mime_type ? nlohmann::ordered_json(*row.mime_type) : nlohmann::ordered_json(nullptr);
    out.push_back(std::move(item));
  }
  return out;
}

namespace missing_video_thumbs {

Result<std::vector<MissingVideoThumb>, library::LibraryError> list(library::db::Pool& pool,
                                                                  const std::filesystem::path& root) {
  auto conn = VORNELIC_TRY(catalog(pool.acquire()));
  // A single `thumbs` row is enough to leave a video out.
  auto st = VORNELIC_TRY(catalog(conn->prepare(
      "SELECT a.id, a.original_path, a.mime_type\n"
      "FROM assets a\n"
      "WHERE a.kind = 'video'\n"
      "AND a.deleted_at IS NULL\n"
      "AND NOT EXISTS (SELECT 1 FROM thumbs t WHERE t.asset_id = a.id)\n"
      "ORDER BY a.imported_at DESC, a.id ASC")));
  std::vector<MissingVideoThumb> out;
  while (VORNELIC_TRY(catalog(st.step()))) {
    const std::string id_text = VORNELIC_TRY(catalog(st.read_text(0)));
    auto id = Uuid::parse(id_text);
    if (!id) return fail(check_failed(uuid_fault(id_text)));
    // The path starts empty and is filled just below, since it still has to be resolved against
    // the root.
    MissingVideoThumb row{*id, {}, VORNELIC_TRY(catalog(st.read_opt_text(2)))};
    row.original_path =
        util::lossy_utf8(library::paths::resolve_library_path_text(root, VORNELIC_TRY(catalog(st.read_text(1)))));
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace missing_video_thumbs
}  // namespace vornelic::query
