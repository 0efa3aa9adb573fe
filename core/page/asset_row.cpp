/*
 * Turns statement rows into AssetRow records and those into the JSON the page reads.
 * Columns::resolve looks the column positions up by name once, decode then reads rows through
 * them, and a keyset page is written out with its rows, cursor and thumbnails. Absent values
 * become null instead of dropping their key, and ordered_json emits keys in the order they are
 * first assigned, so reordering the assignments reorders the output.
 */
#include "core/page/asset_row.h"

#include "core/page/errors.h"

namespace vornelic::page {

namespace {

// Position is the contract: decode reads the resolved indexes by these numbers, so 2 must stay
// width and 10 missing. Reordering here means reordering there.
constexpr std::array<std::string_view, 11> kNames = {"id",          "kind",     "width",  "height",    "duration_ms",
                                                     "capture_time", "orientation", "favorite", "rating", "has_edits",
                                                     "missing"};

template <typename T>
nlohmann::ordered_json opt(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::optional<std::uint32_t> narrow_u32(std::optional<std::int64_t> v) {
  // The range is tested before the cast, which would otherwise turn -1 into 4294967295; 4294967296
  // is absent too.
  if (!v || *v < 0 || *v > 0xFFFFFFFFll) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

nlohmann::ordered_json AssetRow::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id.to_string();
  j["kind"] = asset_kind_json(kind);
  j["width"] = opt(width);
  j["height"] = opt(height);
  j["duration_ms"] = opt(duration_ms);
  // The key differs from the column's name, capture_time.
  j["capture_time_unix_ms"] = opt(capture_time);
  j["orientation"] = opt(orientation);
  j["favorite"] = favorite;
  j["rating"] = opt(rating);
  j["has_edits"] = has_edits;
  j["missing"] = missing;
  return j;
}

namespace asset_row {

Result<Columns, library::LibraryError> Columns::resolve(const library::db::Statement& st) {
  Columns c;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    c.index[i] = st.column_index(kNames[i]);
    if (c.index[i] < 0) return fail(library::LibraryError::database("no column found for name: " + std::string(kNames[i])));
  }
  return c;
}

Result<AssetRow, library::LibraryError> decode(const library::db::Statement& st, const Columns& c,
                                               std::string* id_text) {
  AssetRow row;
  const auto& i = c.index;
  std::string id = VORNELIC_TRY(catalog(st.read_text(i[0])));
  auto parsed = Uuid::parse(id);
  if (!parsed) return fail(check_failed("assets.id is not a UUID"));
  row.id = *parsed;
  row.kind = parse_asset_kind(VORNELIC_TRY(catalog(st.read_text(i[1]))));
  row.width = narrow_u32(VORNELIC_TRY(catalog(st.read_opt_int64(i[2]))));
  row.height = narrow_u32(VORNELIC_TRY(catalog(st.read_opt_int64(i[3]))));
  // Milliseconds in 32 bits reach about 49.7 days; a longer duration comes out absent.
  row.duration_ms = narrow_u32(VORNELIC_TRY(catalog(st.read_opt_int64(i[4]))));
  row.capture_time = VORNELIC_TRY(catalog(st.read_opt_int64(i[5])));
  row.orientation = narrow_u32(VORNELIC_TRY(catalog(st.read_opt_int64(i[6]))));
  row.favorite = VORNELIC_TRY(catalog(st.read_int64(i[7]))) != 0;
  row.rating = narrow_u32(VORNELIC_TRY(catalog(st.read_opt_int64(i[8]))));
  row.has_edits = VORNELIC_TRY(catalog(st.read_int64(i[9]))) != 0;
  row.missing = VORNELIC_TRY(catalog(st.read_int64(i[10]))) != 0;
  // Handed over last, so a row that fails to decode leaves the caller's string untouched.
  if (id_text != nullptr) *id_text = std::move(id);
  return row;
}

}  // namespace asset_row

void write_rows(nlohmann::ordered_json& out, const std::vector<AssetRow>& rows) {
  auto array = nlohmann::ordered_json::array();
  for (const auto& r : rows) array.push_back(r.to_json());
  out["rows"] = std::move(array);
}

nlohmann::ordered_json AssetPage::to_json(std::string_view times_member) const {
  nlohmann::ordered_json j;
  write_rows(j, rows);
  j["next_cursor"] = next_cursor ? nlohmann::ordered_json(*next_cursor) : nlohmann::ordered_json(nullptr);
  j["thumbs"] = thumbs_json(thumbs);
  if (!times_member.empty()) {
    auto times = nlohmann::ordered_json::object();
    // Keyed by id, so if an id comes twice the later time wins.
    for (const auto& [id, t] : row_times) times[id] = t;
    j[std::string(times_member)] = std::move(times);
  }
  return j;
}

}  // namespace vornelic::page
