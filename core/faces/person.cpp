#include "core/faces/person.h"

#include <algorithm>
#include <atomic>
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

// The columns of the list's statement that reads people_list_rows.
enum ListColumn : int {
  kPerson, kName, kHidden, kCount, kFace, kAsset, kBox, kThumbPath, kThumbWidth, kThumbHeight, kHash
};

// One PersonListItem per row, in the order the rows are read, into one text.
class ItemWriter {
 public:
  explicit ItemWriter(const std::filesystem::path& root) : root_(root), crops_(root) {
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
    // A thumbnail's path is the root's text, a '/' unless the root ends in
    // one, and the stored path's pieces.
    const std::string& r = root.native();
    if (util::is_valid_utf8(r)) {
      json::TextWriter quoted;
      quoted.string(r);
      thumb_head_ = quoted.take().json;
      thumb_head_->pop_back();
      if (!r.empty() && r.back() != '/') *thumb_head_ += '/';
    }
  }

  // The item as people_list_items keeps it, with the root's parts of its
  // paths in place of their marks, when they can be written apart; else
  // nothing is written (write() then writes the row, checking its ids).
  bool write_ready(std::string_view item) {
    const std::size_t crop = item.find('\x01');
    const std::size_t thumb = item.find('\x02', crop == std::string_view::npos ? 0 : crop);
    if ((crop != std::string_view::npos && !crop_head_) || (thumb != std::string_view::npos && !thumb_head_))
      return false;
    std::size_t at = 0;
    if (crop != std::string_view::npos) {
      out_.raw(item.substr(0, crop));
      out_.raw(*crop_head_);
      at = crop + 1;
    }
    if (thumb != std::string_view::npos) {
      out_.raw(item.substr(at, thumb - at));
      out_.raw(*thumb_head_);
      at = thumb + 1;
    }
    out_.raw(item.substr(at));
    return true;
  }
  void raw(std::string_view text) { out_.raw(text); }
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  // The fault of the row's first id that does not parse, in the order the
  // item holds them; the item is then left unfinished.
  std::optional<LibraryError> write(const Statement& st) {
    if (auto fault = write_id(id_, text_view(st, kPerson))) return fault;
    out_.raw(R"({"id":)");
    out_.raw(id_);
    out_.raw(R"(,"name":)");
    if (st.is_null(kName)) out_.null();
    else out_.string(text_view(st, kName));
    out_.raw(R"(,"face_count":)");
    out_.integer(clamp_u32(st.column_int64(kCount)));
    out_.raw(st.column_opt_int64(kHidden).value_or(0) != 0 ? R"(,"hidden":true)" : R"(,"hidden":false)");
    face_.clear();
    out_.raw(R"(,"cover_face_id":)");
    if (st.is_null(kFace)) {
      out_.null();
    } else {
      if (auto fault = write_id(id_, text_view(st, kFace))) return fault;
      face_ = id_.substr(1, 36);
      out_.raw(id_);
    }
    out_.raw(R"(,"cover_asset_id":)");
    if (st.is_null(kAsset)) {
      out_.null();
    } else {
      if (auto fault = write_id(id_, text_view(st, kAsset))) return fault;
      out_.raw(id_);
    }
    out_.raw(R"(,"cover_crop_path":)");
    const auto hash = st.is_null(kHash) ? std::span<const std::uint8_t>() : st.column_blob_view(kHash);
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
    if (st.is_null(kThumbPath)) out_.null();
    else out_.string(util::lossy_utf8_moved(library::paths::resolve_library_path_text(root_, text_view(st, kThumbPath))));
    out_.raw(R"(,"cover_thumb_width":)");
    u32(st, kThumbWidth);
    out_.raw(R"(,"cover_thumb_height":)");
    u32(st, kThumbHeight);
    out_.raw(R"(,"cover_bbox":)");
    // As json_box wrote it from the face's four numbers.
    if (st.is_null(kBox)) out_.raw("null}");
    else out_.raw(text_view(st, kBox)), out_.raw("}");
    return std::nullopt;
  }
  std::size_t size() const { return out_.written().size(); }
  json::Text take() { return out_.take(); }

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
  std::optional<std::string> crop_head_;   // `"<folder>/`, quoted as written
  std::optional<std::string> thumb_head_;  // `"<root>/`, the same
  json::TextWriter out_;
  std::string id_, face_;
};

}  // namespace

Result<json::Text, LibraryError> list_people(library::db::Pool& pool, const std::filesystem::path& root,
                                             bool include_hidden) {
  // What the joins of people with their faces' count and their cover ordered
  // by face count and id give, here from people_list_items, the items that
  // triggers keep written and in list order: one pass, each item written out
  // as its row is read. Written as the bridge would write the tree of
  // PersonListItem objects.
  //
  // A cover's crop is named without looking for its file (one stat per person,
  // on what may be a network folder): the page shows the photo's thumbnail
  // while the crop is not there.
  auto conn = VORNELIC_TRY(connection(pool));
  // Room for as much as the last list had, and a little more: a text grown by
  // doubling copies itself and touches fresh pages several times over (some
  // 4.5 MB for 10,000 people). Room not written to costs no memory.
  static std::atomic<std::size_t> last_bytes{8 << 20};
  const std::size_t bytes = last_bytes.load(std::memory_order_relaxed);
  {
    ItemWriter writer(root);
    writer.reserve(bytes + bytes / 16);
    auto st = VORNELIC_TRY(oplog::prepare(
        *conn, std::string("SELECT item FROM people_list_items") + (include_hidden ? "" : " WHERE hidden = 0") +
                   " ORDER BY face_count DESC, person_id"));
    bool whole = true;
    writer.raw("[");
    for (bool first = true; VORNELIC_TRY(oplog::step(st)); first = false) {
      if (!first) writer.raw(",");
      if (st.is_null(0) || !writer.write_ready(text_view(st, 0))) {
        whole = false;
        break;
      }
    }
    if (whole) {
      writer.raw("]");
      last_bytes.store(writer.size(), std::memory_order_relaxed);
      return writer.take();
    }
  }
  // A row without its item (ids not in their canonical form, a path that is
  // not UTF-8) or a root whose parts cannot be written apart: every row
  // written from its columns, which checks the ids in list order.
  ItemWriter writer(root);
  writer.reserve(bytes + bytes / 16);
  auto st = VORNELIC_TRY(oplog::prepare(
      *conn, std::string("SELECT person_id, name, hidden, face_count, face_id, asset_id, bbox, thumb_path, thumb_width,\n"
                         "  thumb_height, asset_hash FROM people_list_rows WHERE retired = 0") +
                 (include_hidden ? "" : " AND hidden = 0") + " ORDER BY face_count DESC, person_id"));
  writer.raw("[");
  for (bool first = true; VORNELIC_TRY(oplog::step(st)); first = false) {
    if (!first) writer.raw(",");
    if (auto fault = writer.write(st)) return fail(*std::move(fault));
  }
  writer.raw("]");
  return writer.take();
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
