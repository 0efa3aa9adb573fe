#include "core/faces/person.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/faces/face_crops.h"
#include "core/library/paths.h"
#include "core/oplog/store.h"
#include "core/util/file_io.h"

namespace vornelic::faces::person {
namespace {

using library::db::Statement;

LibraryError bad_id(const std::string& text) {
  return LibraryError::io({}, IoError::with_text(std::errc::invalid_argument, uuid_fault(text)));
}

Result<std::string, LibraryError> id_text(const Statement& st, int col) {
  std::string text = st.column_text(col);
  if (Uuid::is_canonical_text(text)) return text;  // as stored: no parse and print per row
  auto id = Uuid::parse(text);
  if (!id) return fail(bad_id(text));
  return id->to_string();
}

Result<json::Value, LibraryError> opt_id(const Statement& st, int col) {
  if (st.is_null(col)) return json::Value(nullptr);
  return json::Value(VORNELIC_TRY(id_text(st, col)));
}

json::Value number(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

json::Value u32_or_null(std::optional<std::int64_t> v) {
  if (!v || *v < 0 || *v > std::numeric_limits<std::uint32_t>::max()) return nullptr;
  return *v;
}

std::uint32_t clamp_u32(std::int64_t v) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::uint32_t>::max()));
}

json::Value thumb_path(const std::filesystem::path& root, const Statement& st, int col) {
  auto stored = st.column_opt_text(col);
  if (!stored) return nullptr;
  return util::lossy_utf8(library::paths::resolve_library_path_text(root, *stored));
}

json::Value crop_path(const face_crops::CropFolder& crops, const Statement& st, int hash_col,
                      const std::string& face) {
  if (st.is_null(hash_col)) return nullptr;
  const auto blob = st.column_blob_view(hash_col);
  if (blob.size() != 32) return nullptr;
  hash::ContentHash h;
  std::copy(blob.begin(), blob.end(), h.bytes.begin());
  auto path = crops.existing(h, face);
  if (!path) return nullptr;
  return *std::move(path);
}

// An object of so many members in the order they are added: room for all of
// them at once (the members are never moved then) and no search for a key that
// is not there yet.
class Members {
 public:
  explicit Members(std::size_t n) : value_(json::Value::object()) {
    value_.get_ref<json::Value::object_t&>().reserve(n);
  }
  Members& add(std::string_view key, json::Value v) {
    value_.get_ref<json::Value::object_t&>().emplace_back(key, std::move(v));
    return *this;
  }
  json::Value take() { return std::move(value_); }

 private:
  json::Value value_;
};

Result<library::db::PooledConnection, LibraryError> connection(library::db::Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) return fail(conn.error());
  return *std::move(conn);
}

}  // namespace

Result<json::Value, LibraryError> list_people(library::db::Pool& pool, const std::filesystem::path& root,
                                              bool include_hidden) {
  // Counts and the fallback cover (the smallest own face id) come from
  // people_face_stats, the resolved cover with its asset, thumbnail and hash
  // from people_covers; triggers keep both. Two seeks per person instead of
  // the joins through faces, thumbs and assets.
  const std::string sql =
      "SELECT p.id AS id, p.name AS name, p.hidden AS hidden, c.face_id AS resolved_face_id,\n"
      "  c.asset_id AS cover_asset_id, c.bbox_x AS bbox_x, c.bbox_y AS bbox_y, c.bbox_w AS bbox_w,\n"
      "  c.bbox_h AS bbox_h, COALESCE(s.face_count, 0) AS face_count,\n"
      "  c.thumb_path AS thumb_path, c.thumb_width AS thumb_width, c.thumb_height AS thumb_height,\n"
      "  c.asset_hash AS asset_hash\n"
      "FROM people p\n"
      "LEFT JOIN people_face_stats s ON s.person_id = p.id\n"
      "LEFT JOIN people_covers c ON c.person_id = p.id\n" +
      std::string(include_hidden ? "WHERE p.retired = 0\n" : "WHERE p.retired = 0 AND p.hidden = 0\n") +
      "ORDER BY face_count DESC, p.id ASC";
  auto conn = VORNELIC_TRY(connection(pool));
  auto st = VORNELIC_TRY(oplog::prepare(*conn, sql));
  const face_crops::CropFolder crops(root);
  json::Value out = json::Value::array();
  while (VORNELIC_TRY(oplog::step(st))) {
    Members item(11);
    item.add("id", VORNELIC_TRY(id_text(st, 0)));
    item.add("name", st.is_null(1) ? json::Value(nullptr) : json::Value(st.column_text(1)));
    item.add("face_count", clamp_u32(st.column_int64(9)));
    item.add("hidden", st.column_opt_int64(2).value_or(0) != 0);
    json::Value cover_face = VORNELIC_TRY(opt_id(st, 3));
    const json::Value crop = cover_face.is_null() ? nullptr : crop_path(crops, st, 13, cover_face.get_ref<const std::string&>());
    item.add("cover_face_id", std::move(cover_face));
    item.add("cover_asset_id", VORNELIC_TRY(opt_id(st, 4)));
    item.add("cover_crop_path", crop);
    item.add("cover_thumb_path", thumb_path(root, st, 10));
    item.add("cover_thumb_width", u32_or_null(st.column_opt_int64(11)));
    item.add("cover_thumb_height", u32_or_null(st.column_opt_int64(12)));
    if (!st.is_null(5) && !st.is_null(6) && !st.is_null(7) && !st.is_null(8)) {
      item.add("cover_bbox", json::Value::array({number(st.column_double(5)), number(st.column_double(6)),
                                                 number(st.column_double(7)), number(st.column_double(8))}));
    } else {
      item.add("cover_bbox", nullptr);
    }
    out.push_back(item.take());
  }
  return out;
}

Result<json::Value, LibraryError> get_person(library::db::Pool& pool, const Uuid& id) {
  auto conn = VORNELIC_TRY(connection(pool));
  auto st = VORNELIC_TRY(oplog::prepare(
      *conn,
      "SELECT id, name, cover_face_id, hidden, created_at, updated_at FROM people WHERE id = ?1 AND retired = 0"));
  st.bind(1, id.to_string());
  if (!VORNELIC_TRY(oplog::step(st))) return json::Value(nullptr);
  json::Value out = json::Value::object();
  out["id"] = VORNELIC_TRY(id_text(st, 0));
  out["name"] = st.is_null(1) ? json::Value(nullptr) : json::Value(st.column_text(1));
  out["cover_face_id"] = VORNELIC_TRY(opt_id(st, 2));
  out["hidden"] = st.column_opt_int64(3).value_or(0) != 0;
  out["created_at_unix_ms"] = st.column_int64(4);
  out["updated_at_unix_ms"] = st.column_int64(5);
  return out;
}

std::uint32_t clamp_faces_limit(std::uint32_t limit) { return std::clamp<std::uint32_t>(limit, 1, kMaxFacesPage); }

Result<json::Value, LibraryError> person_faces(library::db::Pool& pool, const std::filesystem::path& root,
                                               const Uuid& person, const FacesPage& page) {
  // A keyset page on (person_id, id) of idx_faces_person_face: a page of a large
  // person costs its own rows, wherever it starts.
  const bool after = page.after.has_value();
  const std::string sql =
      "SELECT f.id, f.asset_id, f.bbox_x, f.bbox_y, f.bbox_w, f.bbox_h, f.quality,\n"
      "  t.path, t.width, t.height, a.capture_time AS taken_at, a.original_hash AS asset_hash\n"
      "FROM faces f\n"
      "LEFT JOIN thumbs t ON t.asset_id = f.asset_id\n"
      "  AND t.size = (SELECT MAX(tm.size) FROM thumbs tm WHERE tm.asset_id = f.asset_id)\n"
      "LEFT JOIN assets a ON a.id = f.asset_id\n"
      "WHERE f.person_id = ?1" +
      std::string(after ? " AND f.id > ?2" : "") + " ORDER BY f.id ASC LIMIT ?3";
  auto conn = VORNELIC_TRY(connection(pool));
  auto st = VORNELIC_TRY(oplog::prepare(*conn, sql));
  st.bind(1, person.to_string());
  if (after) st.bind(2, page.after->to_string());
  st.bind(3, page.limit ? static_cast<std::int64_t>(clamp_faces_limit(*page.limit)) : std::int64_t{-1});
  const face_crops::CropFolder crops(root);
  json::Value out = json::Value::array();
  while (VORNELIC_TRY(oplog::step(st))) {
    Members item(10);
    std::string face = VORNELIC_TRY(id_text(st, 0));
    json::Value crop = crop_path(crops, st, 11, face);
    item.add("id", std::move(face));
    item.add("asset_id", VORNELIC_TRY(id_text(st, 1)));
    item.add("bbox", json::Value::array({number(st.column_opt_double(2).value_or(0)),
                                         number(st.column_opt_double(3).value_or(0)),
                                         number(st.column_opt_double(4).value_or(0)),
                                         number(st.column_opt_double(5).value_or(0))}));
    item.add("quality", number(st.column_opt_double(6)));
    item.add("crop_path", std::move(crop));
    item.add("thumb_path", thumb_path(root, st, 7));
    item.add("thumb_width", u32_or_null(st.column_opt_int64(8)));
    item.add("thumb_height", u32_or_null(st.column_opt_int64(9)));
    const auto taken = st.column_opt_int64(10);
    item.add("taken_at_unix_ms", taken ? json::Value(*taken) : json::Value(nullptr));
    out.push_back(item.take());
  }
  return out;
}

}  // namespace vornelic::faces::person
