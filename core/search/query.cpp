/*
 * Builds and runs the catalog's search statements: a text search, a tag search and the label
 * counts. A text search turns the typed text into a full-text expression for the photos and one
 * LIKE pattern for people, places and albums. A tag search writes its SQL from the number of
 * distinct labels and binds the labels afterwards; the label counts reuse the same subquery to
 * narrow to a selection. Both searches then look up thumbnails and file facts for the photo rows
 * found. Calls share no state here, and an error in one step ends the whole call, so partial
 * results are not returned.
 */
#include "core/search/query.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/page/cursor.h"
#include "core/page/errors.h"
#include "core/page/thumbs.h"
#include "core/search/best_photos.h"
#include "core/search/file_info.h"
#include "core/util/unicode_text.h"

namespace vornelic::search::query {
namespace {

using page::catalog;
using library::LibraryError;
using library::db::Connection;
using library::db::Statement;

// Labels without repeats, in the order of their first occurrence.
std::vector<std::string> distinct(std::span<const std::string> labels) {
  // Repeats must go because tag_match_sql compares a row count with n: "a", "b", "a" taken as
  // three labels would ask for three rows where an asset tagged a and b has two, and find nothing.
  std::vector<std::string> out;
  for (const std::string& l : labels)
    if (std::find(out.begin(), out.end(), l) == out.end()) out.push_back(l);
  return out;
}

Result<std::vector<page::AssetRow>, LibraryError> read_rows(Statement& st) {
  std::vector<page::AssetRow> rows;
  std::optional<page::asset_row::Columns> columns;
  while (VORNELIC_TRY(catalog(st.step()))) {
    // The column positions are resolved once, on the first row, and reused for the others; a
    // statement without rows does not resolve them.
    if (!columns) columns = VORNELIC_TRY(page::asset_row::Columns::resolve(st));
    rows.push_back(VORNELIC_TRY(page::asset_row::decode(st, *columns)));
  }
  return rows;
}

// Text that cannot be read gives the database's error; text that reads but does not parse gives a
// check failure naming the column, such as "people.id is not a UUID".
Result<Uuid, LibraryError> stored_uuid(const Statement& st, int col, const char* what) {
  auto id = Uuid::parse(VORNELIC_TRY(catalog(st.read_text(col))));
  if (!id) return fail(page::check_failed(fmt::format("{} is not a UUID", what)));
  return *id;
}

// Thumbnails and file facts of the photo rows (no statement for no rows).
Result<void, LibraryError> fill_hits(library::db::Pool& pool, const std::filesystem::path& root, SearchResults& out) {
  if (out.photos.rows.empty()) return {};
  std::vector<Uuid> ids;
  for (const auto& r : out.photos.rows) ids.push_back(r.id);
  out.photos.thumbs = VORNELIC_TRY(page::thumbs::thumbs_for_assets(pool, root, ids));
  out.files = VORNELIC_TRY(file_info::file_hits(pool, ids));
  return {};
}

// The pattern must already be lowered, since only the name is lowered in the SQL. The face count
// is a subquery rather than a join, so a person without faces still appears, with 0.
Result<std::vector<PersonHit>, LibraryError> people(Connection& conn, const std::string& pattern) {
  auto st = VORNELIC_TRY(catalog(conn.prepare(
      "SELECT p.id, p.name, (SELECT COUNT(*) FROM faces f WHERE f.person_id = p.id) AS face_count\n"
      "FROM people p\nWHERE p.name IS NOT NULL\nAND p.hidden = 0\nAND p.retired = 0\n"
      "AND unicode_lower(p.name) LIKE ?1\nORDER BY face_count DESC, p.name ASC\nLIMIT ?2")));
  st.bind(1, pattern).bind(2, kSectionLimit);
  std::vector<PersonHit> out;
  while (VORNELIC_TRY(catalog(st.step()))) {
    PersonHit hit;
    hit.id = VORNELIC_TRY(stored_uuid(st, 0, "people.id"));
    hit.name = VORNELIC_TRY(catalog(st.read_text(1)));
    hit.face_count = VORNELIC_TRY(catalog(st.read_int64(2)));
    out.push_back(std::move(hit));
  }
  return out;
}

// "+deleted_at" keeps the planner off the deleted_at indexes (every live asset)
// and on idx_browse_place (only assets with a place); the rows are the same.
Result<std::vector<PlaceHit>, LibraryError> places(Connection& conn, const std::string& pattern) {
  // Lowering serves the match only: groups form on the stored place, so the lowering does not
  // merge two spellings of one place.
  auto st = VORNELIC_TRY(catalog(conn.prepare(
      "SELECT place, COUNT(*) AS asset_count FROM assets\n"
      "WHERE place IS NOT NULL AND unicode_lower(place) LIKE ?1 AND +deleted_at IS NULL\n"
      "GROUP BY place\nORDER BY asset_count DESC, place ASC\nLIMIT ?2")));
  st.bind(1, pattern).bind(2, kSectionLimit);
  std::vector<PlaceHit> out;
  while (VORNELIC_TRY(catalog(st.step())))
    out.push_back({VORNELIC_TRY(catalog(st.read_text(0))), VORNELIC_TRY(catalog(st.read_int64(1)))});
  return out;
}

// A member counts through the asset whose original has its hash, so a member with no such asset
// adds nothing, and an album with no countable members is still listed with 0.
Result<std::vector<AlbumHit>, LibraryError> albums(Connection& conn, const std::string& pattern) {
  auto st = VORNELIC_TRY(catalog(conn.prepare(
      "SELECT id, name, kind, (SELECT COUNT(*) FROM album_members m\n"
      "JOIN assets a ON a.original_hash = m.asset_hash\n"
      "WHERE m.album_id = albums.id AND m.present = 1) AS asset_count\n"
      "FROM albums\nWHERE name IS NOT NULL AND deleted = 0 AND unicode_lower(name) LIKE ?1\n"
      "ORDER BY asset_count DESC, name ASC\nLIMIT ?2")));
  st.bind(1, pattern).bind(2, kSectionLimit);
  std::vector<AlbumHit> out;
  while (VORNELIC_TRY(catalog(st.step()))) {
    AlbumHit hit;
    hit.id = VORNELIC_TRY(stored_uuid(st, 0, "albums.id"));
    hit.name = VORNELIC_TRY(catalog(st.read_text(1)));
    hit.kind = VORNELIC_TRY(catalog(st.read_opt_text(2))).value_or("manual");
    hit.asset_count = VORNELIC_TRY(catalog(st.read_int64(3)));
    out.push_back(std::move(hit));
  }
  return out;
}

}  // namespace

// The length is in bytes, so accented letters use it up faster; exactly 1024 bytes pass and 1025
// do not. Testing it first means only short texts are split. Words are counted before match_terms
// strips them, so a lone quote counts as one. search_text does not apply these bounds itself.
std::optional<std::string> query_refusal(std::string_view text) {
  if (text.size() > kMaxQueryBytes) return fmt::format("the search text is longer than {} bytes", kMaxQueryBytes);
  if (util::split_unicode_space(text).size() > kMaxQueryTerms)
    return fmt::format("the search text has more than {} words", kMaxQueryTerms);
  return std::nullopt;
}

std::vector<std::string> match_terms(std::string_view text) {
  std::vector<std::string> terms;
  for (std::string_view run : util::split_unicode_space(text)) {
    std::string term;
    // The removed characters are ASCII, so going byte by byte cannot cut a UTF-8 character. With
    // quotes gone, a run cannot end its phrase early, and typed words like OR or NOT are searched
    // as words. For example, it's (red) ** gives "its"* and "red"*.
    for (char c : run)
      if (c != '"' && c != '\'' && c != '(' && c != ')' && c != '*') term += c;
    if (!term.empty()) terms.push_back("\"" + term + "\"*");
  }
  return terms;
}

std::string fts_match_expression(std::string_view text) {
  std::string out;
  for (const std::string& term : match_terms(text)) out += (out.empty() ? "" : " ") + term;
  return out;
}

// For n = 2 this ends in IN (?1, ?2) GROUP BY asset_id HAVING COUNT(*) = 2. It relies on one row
// per asset and label. Only numbers enter the SQL text; a statement that embeds this must leave ?1
// to ?n to the labels.
std::string tag_match_sql(std::size_t n) {
  std::string sql = "SELECT asset_id FROM asset_tags WHERE label_id IN (";
  for (std::size_t i = 1; i <= n; ++i) sql += (i > 1 ? ", ?" : "?") + std::to_string(i);
  return sql + ") GROUP BY asset_id HAVING COUNT(*) = " + std::to_string(n);
}

// Dated photos come first because capture_time IS NULL is 0 for them and 1 for the rest; the id
// settles equal times, so the order is repeatable.
std::string tag_photo_sql(std::size_t n) {
  return "SELECT " + std::string(page::asset_row::kGridColumns) + "\nFROM assets a\n" +
         "WHERE +a.deleted_at IS NULL AND a.id IN (" + tag_match_sql(n) + ")\n" +
         "ORDER BY a.capture_time IS NULL, a.capture_time DESC, a.id ASC\nLIMIT " + std::to_string(kTagPhotoLimit);
}

nlohmann::ordered_json SearchResults::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["photos"] = photos.to_json();
  // Each section is filled before the next key is added: ordered_json keeps its members in a
  // vector, so a new key may move the earlier ones and invalidate references such as p.
  auto& p = out["people"] = nlohmann::ordered_json::array();
  for (const auto& h : people) p.push_back({{"id", h.id.to_string()}, {"name", h.name}, {"face_count", h.face_count}});
  auto& pl = out["places"] = nlohmann::ordered_json::array();
  for (const auto& h : places) pl.push_back({{"place", h.place}, {"asset_count", h.asset_count}});
  auto& al = out["albums"] = nlohmann::ordered_json::array();
  for (const auto& h : albums)
    al.push_back({{"id", h.id.to_string()}, {"name", h.name}, {"kind", h.kind}, {"asset_count", h.asset_count}});
  auto& f = out["files"] = nlohmann::ordered_json::object();
  for (const auto& [id, info] : files) f[id.to_string()] = {{"filename", info.filename}, {"folder", info.folder}};
  return out;
}

Result<SearchResults, LibraryError> search_text(library::db::Pool& pool, const std::filesystem::path& root,
                                               std::string_view text) {
  SearchResults out;
  // A NUL ends a text where the database reads it (the full-text expression
  // failed on one): it is dropped.
  std::string typed(text);
  std::erase(typed, '\0');
  const std::string_view trimmed = util::trim_unicode_space(typed);
  if (trimmed.empty()) return out;
  const std::string expression = fts_match_expression(trimmed);
  // Names must contain the whole trimmed text in one piece, while photos match word by word: Ann
  // Lee becomes %ann lee% here but "Ann"* "Lee"* in the expression.
  const std::string pattern = "%" + util::to_lower_full(trimmed) + "%";
  {
    // The block gives this connection up before fill_hits, which goes to the pool itself.
    auto conn = VORNELIC_TRY(catalog(pool.acquire()));
    // Text made only of stripped characters, such as (), leaves no expression; the photos are
    // skipped but the names are still searched.
    if (!expression.empty()) {
      out.photos.rows = VORNELIC_TRY(best_photos::best_photos(pool, *conn, expression, static_cast<std::size_t>(kSectionLimit)));
      // A full page is taken to have a successor, so exactly 12 matches also produce a cursor, and
      // the page after it is empty.
      if (out.photos.rows.size() == static_cast<std::size_t>(kSectionLimit)) {
        const auto& last = out.photos.rows.back();
        out.photos.next_cursor = page::PageCursor::encode(last.capture_time, last.id);
      }
    }
  }
  VORNELIC_TRY_VOID(fill_hits(pool, root, out));
  // This is a separate acquisition, so a write landing after the photo search may show in these
  // sections but not in the photos.
  auto conn = VORNELIC_TRY(catalog(pool.acquire()));
  out.people = VORNELIC_TRY(people(*conn, pattern));
  out.places = VORNELIC_TRY(places(*conn, pattern));
  out.albums = VORNELIC_TRY(albums(*conn, pattern));
  return out;
}

Result<SearchResults, LibraryError> search_tags(library::db::Pool& pool, const std::filesystem::path& root,
                                               std::span<const std::string> labels) {
  SearchResults out;
  const std::vector<std::string> wanted = distinct(labels);
  // No labels means no photos, not all of them; label_counts treats an empty selection the other
  // way and counts over every live asset.
  if (wanted.empty()) return out;
  {
    auto conn = VORNELIC_TRY(catalog(pool.acquire()));
    auto st = VORNELIC_TRY(catalog(conn->prepare(tag_photo_sql(wanted.size()))));
    // SQL parameters count from 1, so wanted[0] goes to ?1.
    for (std::size_t i = 0; i < wanted.size(); ++i) st.bind(static_cast<int>(i + 1), wanted[i]);
    out.photos.rows = VORNELIC_TRY(read_rows(st));
  }
  VORNELIC_TRY_VOID(fill_hits(pool, root, out));
  return out;
}

Result<std::vector<std::pair<std::string, std::int64_t>>, LibraryError> label_counts(
    library::db::Pool& pool, std::span<const std::string> selected) {
  const std::vector<std::string> wanted = distinct(selected);
  std::string sql =
      "SELECT t.label_id, COUNT(*) FROM asset_tags t\n         JOIN assets a ON a.id = t.asset_id\n"
      "         WHERE a.deleted_at IS NULL";
  // The selected labels are counted too: with only "beach" selected, its own count is the number
  // of live assets tagged beach, and the other labels show how many of those they share.
  if (!wanted.empty()) sql += " AND t.asset_id IN (" + tag_match_sql(wanted.size()) + ")";
  sql += "\n         GROUP BY t.label_id ORDER BY t.label_id";
  auto conn = VORNELIC_TRY(catalog(pool.acquire()));
  auto st = VORNELIC_TRY(catalog(conn->prepare(sql)));
  for (std::size_t i = 0; i < wanted.size(); ++i) st.bind(static_cast<int>(i + 1), wanted[i]);
  std::vector<std::pair<std::string, std::int64_t>> out;
  while (VORNELIC_TRY(catalog(st.step())))
    out.emplace_back(VORNELIC_TRY(catalog(st.read_text(0))), VORNELIC_TRY(catalog(st.read_int64(1))));
  return out;
}

}  // namespace vornelic::search::query
