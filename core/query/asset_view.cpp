/*
 * Reads one asset's row from the catalog by id and turns it into a record that can be sent out as
 * JSON. load runs a single query that also brings in the exif text and two existence flags, copies
 * the columns into an AssetView, then works out the fields that depend on others: the parsed exif,
 * whether the web view can decode the original, and the resolved path. to_json later writes that
 * record without touching the database, so it shows the asset as it was when loaded. A database
 * failure is an error, while an unknown id is a success without a value.
 */
#include "core/query/asset_view.h"

#include <cmath>

#include "core/library/paths.h"
#include "core/page/asset_row.h"
#include "core/page/errors.h"

namespace vornelic::query {

using page::asset_kind_json;
using page::catalog;
using page::narrow_u32;
using page::parse_asset_kind;

namespace {

// An absent value becomes an explicit null, so its key stays in the object.
template <typename T>
nlohmann::ordered_json opt(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// JSON has no NaN or infinity, so a coordinate holding one is written as null, just like an absent
// one.
nlohmann::ordered_json opt_finite(const std::optional<double>& v) {
  return v && std::isfinite(*v) ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// The LEFT JOIN keeps an asset that has no exif row; an inner join would make it look unknown.
// Trashed and missing assets match too, as only the id is tested. load finds columns by the names
// used here, so an alias such as has_thumbs must change in both places.
constexpr std::string_view kLoad =
    "SELECT a.id, a.kind, a.original_path, a.filename, a.mime_type, a.size_bytes,\n"
    "a.width, a.height, a.duration_ms, a.capture_time, a.orientation,\n"
    "a.favorite, a.rating, a.latitude, a.longitude, a.place,\n"
    "a.imported_at, a.deleted_at, e.json AS exif_json,\n"
    "EXISTS(SELECT 1 FROM thumbs t WHERE t.asset_id = a.id) AS has_thumbs,\n"
    "EXISTS(SELECT 1 FROM edits ed WHERE ed.asset_id = a.id) AS has_edits,\n"
    "a.missing_since\n"
    "FROM assets a\n"
    "LEFT JOIN exif e ON e.asset_id = a.id\n"
    "WHERE a.id = ?1";

}  // namespace

nlohmann::ordered_json AssetView::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id.to_string();
  j["kind"] = asset_kind_json(kind);
  j["original_path"] = original_path;
  j["filename"] = filename;
  j["mime_type"] = opt(mime_type);
  j["size_bytes"] = opt(size_bytes);
  j["width"] = opt(width);
  j["height"] = opt(height);
  j["duration_ms"] = opt(duration_ms);
  j["capture_time_unix_ms"] = opt(capture_time);
  j["orientation"] = opt(orientation);
  j["favorite"] = favorite;
  j["rating"] = opt(rating);
  j["latitude"] = opt_finite(latitude);
  j["longitude"] = opt_finite(longitude);
  j["place"] = opt(place);
  j["imported_at_unix_ms"] = imported_at;
  j["deleted_at_unix_ms"] = opt(deleted_at);
  j["has_thumbs"] = has_thumbs;
  j["has_edits"] = has_edits;
  j["missing_since_unix_ms"] = opt(missing_since);
  j["web_view_decodes"] = web_view_decodes;
  j["exif"] = exif;
  return j;
}

namespace asset_view {

// The MIME type is compared exactly, case included: "image/png" matches, "image/PNG" does not. A
// video is true even without a MIME type.
bool web_view_decodes(page::AssetKind kind, const std::optional<std::string>& mime_type) {
  if (kind == page::AssetKind::video) return true;
  static constexpr std::string_view kDecoded[] = {"image/jpeg", "image/png", "image/gif",    "image/webp",
                                                  "image/avif", "image/bmp", "image/x-icon", "image/svg+xml"};
  if (!mime_type) return false;  // unknown: the core's decoders sniff the content
  for (std::string_view type : kDecoded)
    if (*mime_type == type) return true;
  return false;
}

Result<std::optional<AssetView>, library::LibraryError> load(const std::filesystem::path& root,
                                                           library::db::Pool& pool, const Uuid& id) {
  auto conn = VORNELIC_TRY(catalog(pool.acquire()));
  auto st = VORNELIC_TRY(catalog(conn->prepare(kLoad)));
  st.bind(1, id.to_string());
  if (!VORNELIC_TRY(catalog(st.step()))) return std::optional<AssetView>();

  // Looking columns up by name lets the SELECT list be reordered freely; a misspelt name ends the
  // load with an error instead of reading a neighbouring column.
  auto col = [&](std::string_view name) -> Result<int, library::LibraryError> {
    int i = st.column_index(name);
    if (i < 0) return fail(library::LibraryError::database("no column found for name: " + std::string(name)));
    return i;
  };
  auto opt_int = [&](std::string_view name) -> Result<std::optional<std::int64_t>, library::LibraryError> {
    return catalog(st.read_opt_int64(VORNELIC_TRY(col(name))));
  };
  auto integer = [&](std::string_view name) -> Result<std::int64_t, library::LibraryError> {
    return catalog(st.read_int64(VORNELIC_TRY(col(name))));
  };
  auto opt_text = [&](std::string_view name) -> Result<std::optional<std::string>, library::LibraryError> {
    return catalog(st.read_opt_text(VORNELIC_TRY(col(name))));
  };
  auto text = [&](std::string_view name) -> Result<std::string, library::LibraryError> {
    return catalog(st.read_text(VORNELIC_TRY(col(name))));
  };
  auto opt_real = [&](std::string_view name) -> Result<std::optional<double>, library::LibraryError> {
    return catalog(st.read_opt_double(VORNELIC_TRY(col(name))));
  };

  AssetView v;
  v.id = id;
  v.kind = parse_asset_kind(VORNELIC_TRY(text("kind")));
  const std::string stored_path = VORNELIC_TRY(text("original_path"));
  v.filename = VORNELIC_TRY(text("filename"));
  v.mime_type = VORNELIC_TRY(opt_text("mime_type"));
  // A negative size is left absent, since the cast would turn -1 into 18446744073709551615.
  if (auto size = VORNELIC_TRY(opt_int("size_bytes")); size && *size >= 0) v.size_bytes = static_cast<std::uint64_t>(*size);
  v.width = narrow_u32(VORNELIC_TRY(opt_int("width")));
  v.height = narrow_u32(VORNELIC_TRY(opt_int("height")));
  v.duration_ms = narrow_u32(VORNELIC_TRY(opt_int("duration_ms")));
  v.capture_time = VORNELIC_TRY(opt_int("capture_time"));
  v.orientation = narrow_u32(VORNELIC_TRY(opt_int("orientation")));
  v.favorite = VORNELIC_TRY(integer("favorite")) != 0;
  v.rating = narrow_u32(VORNELIC_TRY(opt_int("rating")));
  v.latitude = VORNELIC_TRY(opt_real("latitude"));
  v.longitude = VORNELIC_TRY(opt_real("longitude"));
  v.place = VORNELIC_TRY(opt_text("place"));
  v.imported_at = VORNELIC_TRY(integer("imported_at"));
  v.deleted_at = VORNELIC_TRY(opt_int("deleted_at"));
  const auto exif_text = VORNELIC_TRY(opt_text("exif_json"));
  v.has_thumbs = VORNELIC_TRY(integer("has_thumbs")) != 0;
  v.has_edits = VORNELIC_TRY(integer("has_edits")) != 0;
  v.missing_since = VORNELIC_TRY(opt_int("missing_since"));

  if (exif_text) {
    // With exceptions off, malformed text gives a discarded value instead of a throw. Valid JSON
    // that is not an object, such as [1,2], is dropped too, and exif keeps its default {}.
    auto parsed = nlohmann::ordered_json::parse(*exif_text, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) v.exif = std::move(parsed);
  }
  // Needs kind and mime_type, so it must follow their reads above.
  v.web_view_decodes = web_view_decodes(v.kind, v.mime_type);
  v.original_path = library::display_path(library::paths::resolve_library_path(root, stored_path));
  return std::optional<AssetView>(std::move(v));
}

}  // namespace asset_view
}  // namespace vornelic::query
