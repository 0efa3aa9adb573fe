#include "core/faces/person.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "core/faces/face_crops.h"
#include "core/library/db/transaction.h"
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

namespace {

// An id column's value as SQLite orders and matches it: the storage class
// (NULL, then text, then blob; a TEXT column holds no numbers), then the bytes.
char id_class(const Statement& st, int col) {
  const auto type = st.column_type(col);
  return type == library::db::ColumnType::Null ? '\0' : type == library::db::ColumnType::Blob ? '\2' : '\1';
}
std::string_view id_bytes(const Statement& st, int col) {
  const auto bytes = st.column_blob_view(col);
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
std::string id_key(const Statement& st, int col) {
  std::string key(1, id_class(st, col));
  if (key[0] != '\0') key += id_bytes(st, col);
  return key;
}
// The column's value as a key (id_key's form) without copying its bytes.
struct RowKey {
  char cls;
  std::string_view bytes;
};
RowKey row_key(const Statement& st, int col) {
  const char cls = id_class(st, col);
  return {cls, cls == '\0' ? std::string_view() : id_bytes(st, col)};
}
// <0, 0, >0 as `key` orders before, as or after the row's value.
int compare_key(const std::string& key, const RowKey& row) {
  if (key[0] != row.cls) return key[0] < row.cls ? -1 : 1;
  if (row.cls == '\0') return 0;
  return std::string_view(key).substr(1).compare(row.bytes);
}

// A text column's bytes, valid until the next step.
std::string_view text_view(const Statement& st, int col) {
  const auto bytes = st.column_blob_view(col);
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A stored id as its quoted 36-character form (which needs no escape), into
// `out`; or the fault of an id that does not parse.
std::optional<LibraryError> write_id(std::string& out, std::string_view text) {
  out.assign(1, '"');
  if (Uuid::is_canonical_text(text)) {
    out += text;
  } else {
    const auto id = Uuid::parse(std::string(text));
    if (!id) return bad_id(std::string(text));
    out += id->to_string();
  }
  out += '"';
  return std::nullopt;
}

struct Listed {
  std::string key;
  std::optional<std::string> name;
  bool hidden = false;
  std::int64_t faces = 0;
  // The cover's members as written (from ,"cover_face_id" to the box) in the
  // covers text; none: the person has no cover row.
  std::uint32_t cover_at = 0, cover_size = 0;
  bool has_cover = false;
  std::uint32_t fault = 0;  // 1 + the index of its cover's fault, 0 for none
};

// Walks `people` (in key order) beside a statement whose column 0 is a person
// id in the same order, calling `row(person)` for each person the row joins.
template <typename Row>
Result<void, LibraryError> merge_join(std::vector<Listed>& people, Statement& st, Row&& row) {
  std::size_t at = 0;
  while (at < people.size() && VORNELIC_TRY(oplog::step(st))) {
    const RowKey key = row_key(st, 0);
    while (at < people.size() && compare_key(people[at].key, key) < 0) ++at;
    // NULL matches nothing; a key is one person's (id is the people key).
    if (at < people.size() && people[at].key[0] != '\0' && compare_key(people[at].key, key) == 0) row(people[at]);
  }
  return {};
}

// The cover members of one people_covers row (columns face_id, asset_id, the
// box, thumb_path, width, height, asset_hash from 1), as the list writes them.
class CoverWriter {
 public:
  explicit CoverWriter(const std::filesystem::path& root, std::size_t reserve) : root_(root), crops_(root) {
    out_.reserve(reserve);
    // A crop's path is the folder's text and then only ASCII that needs no
    // escape: written as the folder's quoted form and the rest as it is, when
    // the folder's text is valid UTF-8 (else replaced as a whole).
    const std::string folder = crops_.path(hash::ContentHash{}, "");
    const std::string_view head = std::string_view(folder).substr(0, folder.size() - kCropTail + 1);  // with its '/'
    if (util::is_valid_utf8(head)) {
      json::TextWriter quoted;
      quoted.string(head);
      crop_head_ = quoted.take().json;
      crop_head_->pop_back();  // the closing quote
    }
  }

  std::optional<LibraryError> write(const Statement& st) {
    face_.clear();
    out_.raw(R"(,"cover_face_id":)");
    if (st.is_null(1)) {
      out_.null();
    } else {
      if (auto fault = write_id(id_, text_view(st, 1))) return fault;
      face_ = id_.substr(1, 36);
      out_.raw(id_);
    }
    out_.raw(R"(,"cover_asset_id":)");
    if (st.is_null(2)) {
      out_.null();
    } else {
      if (auto fault = write_id(id_, text_view(st, 2))) return fault;
      out_.raw(id_);
    }
    out_.raw(R"(,"cover_crop_path":)");
    const auto hash = st.is_null(10) ? std::span<const std::uint8_t>() : st.column_blob_view(10);
    if (!face_.empty() && hash.size() == 32 && crop_head_) {
      // <folder>/<2 hex>/<64 hex>.<face>.webp
      static constexpr char kHex[] = "0123456789abcdef";
      char tail[2 + 1 + 64 + 1 + 36 + 6];
      char* at = tail;
      *at++ = kHex[hash[0] >> 4], *at++ = kHex[hash[0] & 15], *at++ = '/';
      for (const std::uint8_t b : hash) *at++ = kHex[b >> 4], *at++ = kHex[b & 15];
      *at++ = '.';
      at = std::copy(face_.begin(), face_.end(), at);
      at = std::copy_n(".webp\"", 6, at);
      out_.raw(*crop_head_);
      out_.raw(std::string_view(tail, static_cast<std::size_t>(at - tail)));
    } else if (!face_.empty() && hash.size() == 32) {
      hash::ContentHash h;
      std::copy(hash.begin(), hash.end(), h.bytes.begin());
      out_.string(util::lossy_utf8_moved(crops_.path(h, face_)));
    } else {
      out_.null();
    }
    out_.raw(R"(,"cover_thumb_path":)");
    if (st.is_null(7)) out_.null();
    else out_.string(util::lossy_utf8_moved(library::paths::resolve_library_path_text(root_, text_view(st, 7))));
    out_.raw(R"(,"cover_thumb_width":)");
    u32(st, 8);
    out_.raw(R"(,"cover_thumb_height":)");
    u32(st, 9);
    out_.raw(R"(,"cover_bbox":)");
    bool box = true;
    for (int i = 3; i < 7; ++i) box &= !st.is_null(i);
    if (box) {
      for (int i = 3; i < 7; ++i) {
        out_.raw(i > 3 ? "," : "[");
        out_.number(st.column_double(i));  // a value that is not finite shows as null
      }
      out_.raw("]");
    } else {
      out_.null();
    }
    return std::nullopt;
  }
  std::size_t size() const { return out_.written().size(); }
  std::string take() { return out_.take().json; }

 private:
  void u32(const Statement& st, int col) {
    const auto v = st.column_opt_int64(col);
    if (v && *v >= 0 && *v <= std::numeric_limits<std::uint32_t>::max()) out_.integer(*v);
    else out_.null();
  }

  // What a crop's path has after the folder's text for an empty face id:
  // "/<2 hex>/<64 hex>..webp".
  static constexpr std::size_t kCropTail = 1 + 2 + 1 + 64 + 1 + 5;

  const std::filesystem::path& root_;
  const face_crops::CropFolder crops_;
  std::optional<std::string> crop_head_;  // `"<folder>/`, quoted as written
  json::TextWriter out_;
  std::string id_, face_;
};

}  // namespace

Result<json::Text, LibraryError> list_people(library::db::Pool& pool, const std::filesystem::path& root,
                                             bool include_hidden) {
  // What the join of people with people_face_stats (counts) and people_covers
  // (the resolved cover with its asset, thumbnail and hash; triggers keep both)
  // ordered by face count and id gives, here from one pass over each table in
  // person id order, in one read transaction: a seek per person into each
  // table and SQLite's sort of the wide rows cost several times more. Each
  // cover is written out as its row is read, into one text, and the people's
  // objects put together from it in list order.
  //
  // A cover's crop is named without looking for its file (one stat per person,
  // on what may be a network folder): the page shows the photo's thumbnail
  // while the crop is not there.
  auto conn = VORNELIC_TRY(connection(pool));
  auto tx = VORNELIC_TRY(library::db::Transaction::deferred(*conn));
  std::vector<Listed> listed;
  listed.reserve(1024);
  {
    auto st = VORNELIC_TRY(oplog::prepare(
        *conn, include_hidden ? "SELECT id, name, hidden FROM people WHERE retired = 0"
                              : "SELECT id, name, hidden FROM people WHERE retired = 0 AND hidden = 0"));
    while (VORNELIC_TRY(oplog::step(st))) {
      Listed p;
      p.key = id_key(st, 0);
      if (!st.is_null(1)) p.name = st.column_text(1);
      p.hidden = st.column_opt_int64(2).value_or(0) != 0;
      listed.push_back(std::move(p));
    }
  }
  {
    // Sorted by their keys, each person moved once.
    std::vector<std::uint32_t> by_key(listed.size());
    for (std::uint32_t i = 0; i < by_key.size(); ++i) by_key[i] = i;
    std::sort(by_key.begin(), by_key.end(), [&](std::uint32_t a, std::uint32_t b) { return listed[a].key < listed[b].key; });
    std::vector<Listed> sorted;
    sorted.reserve(listed.size());
    for (const std::uint32_t i : by_key) sorted.push_back(std::move(listed[i]));
    listed = std::move(sorted);
  }
  {
    auto st = VORNELIC_TRY(
        oplog::prepare(*conn, "SELECT person_id, face_count FROM people_face_stats ORDER BY person_id"));
    VORNELIC_TRY_VOID(merge_join(listed, st, [&](Listed& p) { p.faces = st.column_int64(1); }));
  }
  std::string covers;
  std::vector<LibraryError> faults;
  {
    CoverWriter writer(root, listed.size() * 400);  // about what a cover takes
    auto st = VORNELIC_TRY(oplog::prepare(
        *conn,
        "SELECT person_id, face_id, asset_id, bbox_x, bbox_y, bbox_w, bbox_h, thumb_path, thumb_width, thumb_height,\n"
        "  asset_hash FROM people_covers ORDER BY person_id"));
    VORNELIC_TRY_VOID(merge_join(listed, st, [&](Listed& p) {
      // A person's row is its own (person_id is the key): one cover each.
      const std::size_t at = writer.size();
      if (auto fault = writer.write(st)) {
        faults.push_back(*std::move(fault));
        p.fault = static_cast<std::uint32_t>(faults.size());
      }
      p.has_cover = true;
      p.cover_at = static_cast<std::uint32_t>(at);
      p.cover_size = static_cast<std::uint32_t>(writer.size() - at);
    }));
    covers = writer.take();
  }
  VORNELIC_TRY_VOID(tx.commit());
  // Most faces first; the id order within stays.
  std::vector<std::uint32_t> order(listed.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return listed[a].faces > listed[b].faces; });

  // Written out as the bridge would write the tree of PersonListItem objects.
  static constexpr std::string_view kNoCover =
      R"(,"cover_face_id":null,"cover_asset_id":null,"cover_crop_path":null,"cover_thumb_path":null,)"
      R"("cover_thumb_width":null,"cover_thumb_height":null,"cover_bbox":null)";
  json::TextWriter out;
  out.reserve(2 + covers.size() + order.size() * 120);
  out.raw("[");
  std::string id;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const Listed& p = listed[order[k]];
    if (auto fault = write_id(id, std::string_view(p.key).substr(1))) return fail(*std::move(fault));
    if (p.fault) return fail(faults[p.fault - 1]);
    out.raw(k ? R"(,{"id":)" : R"({"id":)");
    out.raw(id);
    out.raw(R"(,"name":)");
    p.name ? out.string(*p.name) : out.null();
    out.raw(R"(,"face_count":)");
    out.integer(clamp_u32(p.faces));
    out.raw(p.hidden ? R"(,"hidden":true)" : R"(,"hidden":false)");
    out.raw(p.has_cover ? std::string_view(covers).substr(p.cover_at, p.cover_size) : kNoCover);
    out.raw("}");
  }
  out.raw("]");
  return out.take();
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
