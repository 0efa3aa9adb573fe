#include "core/albums/smart_query.h"

#include <algorithm>
#include <vector>

#include "core/page/cursor.h"
#include "core/page/errors.h"
#include "core/page/thumbs.h"

namespace vornelic::albums::smart {
namespace {

using library::LibraryError;
using library::db::Statement;
using vornelic::page::catalog;

constexpr std::string_view kFrom = "\nFROM assets a LEFT JOIN smart_exif x ON x.asset_id = a.id\nWHERE a.deleted_at IS NULL AND ";

// Binds the rule's values to ?1.., returns the next free index.
int bind_params(Statement& st, const std::vector<RuleParam>& params) {
  int i = 1;
  for (const RuleParam& p : params) {
    if (const auto* n = std::get_if<std::int64_t>(&p)) st.bind(i++, *n);
    else st.bind(i++, std::get<std::string>(p));
  }
  return i;
}

// One index range of a page. Together the ranges return the rows of the single
// statement "... AND (<after cursor>) ORDER BY a.capture_time IS NULL,
// a.capture_time DESC, a.id ASC LIMIT ?": a sort key of "capture_time IS NULL"
// would make SQLite sort every matching row, while each range below walks the
// capture-time index in its own order and stops after the rows still needed.
struct Range {
  std::string tail;  // after the condition, before "LIMIT ?"
  std::optional<std::int64_t> time{};
  std::optional<std::string> id{};
  int times = 0;  // how often `time` is bound (before `id`)
};

// `time` and `id` name the capture time and id columns whose order is walked.
std::vector<Range> ranges_after(const std::optional<vornelic::page::PageCursor>& cursor, std::string_view time = "a.capture_time",
                                std::string_view id_column = "a.id") {
  const std::string tm(time), ic(id_column);
  const std::string dated_order = "\nORDER BY " + tm + " DESC, " + ic + " ASC";
  const std::string undated = "\nAND " + tm + " IS NULL";
  if (!cursor) {
    return {Range{"\nAND " + tm + " IS NOT NULL" + dated_order}, Range{undated + "\nORDER BY " + ic + " ASC"}};
  }
  const std::string id = cursor->id.to_string();
  if (!cursor->sort_value) return {Range{undated + " AND " + ic + " > ?\nORDER BY " + ic + " ASC", {}, id}};
  const std::int64_t t = *cursor->sort_value;
  return {Range{"\nAND " + tm + " = ? AND " + ic + " > ?\nORDER BY " + ic + " ASC", t, id, 1},
          Range{"\nAND " + tm + " IS NOT NULL AND " + tm + " < ?" + dated_order, t, {}, 1},
          Range{undated + "\nORDER BY " + ic + " ASC"}};
}

// A media type (other than video, a column test) that every asset the rule
// selects carries: the root predicate's, or that of a predicate directly under
// a root "and" group.
std::optional<std::string> required_media_type(const SmartRule& rule) {
  auto of = [](const RuleNode& node) -> std::optional<std::string> {
    const auto* p = std::get_if<Predicate>(&node.node);
    const auto* m = p ? std::get_if<MediaTypeIs>(p) : nullptr;
    if (!m || m->value == MediaType::video) return std::nullopt;
    return std::string(kMediaTypes[static_cast<std::size_t>(m->value)]);
  };
  if (auto t = of(rule.root)) return t;
  const auto* g = std::get_if<Group>(&rule.root.node);
  if (!g || g->op != GroupOp::and_) return std::nullopt;
  for (const RuleNode& child : g->children)
    if (auto t = of(child)) return t;
  return std::nullopt;
}


// Whether the assets of the type number at most `bound`, counted no further.
Result<bool, LibraryError> typed_within(library::db::Connection& conn, const std::string& type, std::int64_t bound) {
  auto st = VORNELIC_TRY(catalog(conn.prepare(
      "SELECT COUNT(*) FROM (SELECT 1 FROM asset_media_types WHERE media_type = ?1 LIMIT ?2)")));
  st.bind(1, type).bind(2, bound + 1);
  return VORNELIC_TRY(catalog(st.single_int64())) <= bound;
}

// About the number of assets (one index step).
Result<std::int64_t, LibraryError> assets_about(library::db::Connection& conn) {
  auto st = VORNELIC_TRY(catalog(conn.prepare("SELECT COALESCE(MAX(rowid), 0) FROM assets")));
  return VORNELIC_TRY(catalog(st.single_int64()));
}

// A count tests every live asset (about 0.35 us each) or reads the typed ones
// (about 4 us each).
Result<bool, LibraryError> count_by_type(library::db::Connection& conn, const std::string& type) {
  return typed_within(conn, type, VORNELIC_TRY(assets_about(conn)) / 12);
}

}  // namespace

std::string SmartAlbumError::display() const {
  if (const auto* c = std::get_if<RuleCompileError>(&error_)) return "rule compile failed: " + c->display();
  const auto& e = std::get<LibraryError>(error_);
  return thumbs_ ? e.display() : "library error: " + e.display();
}

Result<std::int64_t, SmartAlbumError> count(library::db::Pool& pool, const SmartRule& rule) {
  const CompiledRule compiled = VORNELIC_TRY(compile(rule));
  auto conn = VORNELIC_TRY(catalog(pool.acquire()));
  const std::optional<std::string> type = required_media_type(rule);
  const bool driven = type && VORNELIC_TRY(count_by_type(*conn, *type));
  auto st = VORNELIC_TRY(catalog(conn->prepare(
      "SELECT COUNT(*)" + std::string(driven ? kTypedFrom : "\nFROM assets a LEFT JOIN smart_exif x ON x.asset_id = a.id\n") +
      "WHERE a.deleted_at IS NULL AND (" + compiled.condition + ")" + std::string(driven ? kTypedBy : ""))));
  const int next = bind_params(st, compiled.params);
  if (driven) st.bind(next, *type);
  return VORNELIC_TRY(catalog(st.single_int64()));
}

Result<vornelic::page::AssetPage, SmartAlbumError> page(library::db::Pool& pool, const std::filesystem::path& root,
                                               const SmartRule& rule, const std::optional<std::string>& cursor,
                                               std::optional<std::uint32_t> limit) {
  const std::uint32_t n = std::clamp(limit.value_or(kDefaultPageSize), std::uint32_t{1}, kMaxPageSize);
  const CompiledRule compiled = VORNELIC_TRY(compile(rule));
  std::optional<vornelic::page::PageCursor> after;
  if (cursor) after = VORNELIC_TRY(vornelic::page::PageCursor::decode(*cursor));

  vornelic::page::AssetPage out;
  {
    auto conn = VORNELIC_TRY(catalog(pool.acquire()));
    // The condition is one parenthesised term so that an OR inside it cannot
    // reach the range terms after it.
    // A rule that requires a media type walks the assets of that type in page
    // order instead of the whole library.
    const std::optional<std::string> type = required_media_type(rule);
    const bool driven = type.has_value();
    const std::string head =
        "SELECT " + std::string(vornelic::page::asset_row::kGridColumns) +
        (driven ? std::string(kTypedPageFrom) + "WHERE a.deleted_at IS NULL AND " : std::string(kFrom)) + "(" +
        compiled.condition + ")" + std::string(driven ? kTypedBy : "");
    const auto ranges = driven ? ranges_after(after, "dm.capture_time", "dm.asset_id") : ranges_after(after);
    for (const Range& range : ranges) {
      if (out.rows.size() >= n) break;
      auto st = VORNELIC_TRY(catalog(conn->prepare(head + range.tail + "\nLIMIT ?")));
      int i = bind_params(st, compiled.params);
      if (driven) st.bind(i++, *type);
      for (int k = 0; k < range.times; ++k) st.bind(i++, *range.time);
      if (range.id) st.bind(i++, *range.id);
      st.bind(i, static_cast<std::int64_t>(n - out.rows.size()));
      std::optional<vornelic::page::asset_row::Columns> columns;
      while (VORNELIC_TRY(catalog(st.step()))) {
        if (!columns) columns = VORNELIC_TRY(vornelic::page::asset_row::Columns::resolve(st));
        out.rows.push_back(VORNELIC_TRY(vornelic::page::asset_row::decode(st, *columns)));
      }
    }
  }
  if (out.rows.size() == n) out.next_cursor = vornelic::page::PageCursor::encode(out.rows.back().capture_time, out.rows.back().id);
  std::vector<Uuid> ids;
  ids.reserve(out.rows.size());
  for (const auto& r : out.rows) ids.push_back(r.id);
  auto thumbs = vornelic::page::thumbs::thumbs_for_assets(pool, root, ids);
  if (!thumbs) return fail(SmartAlbumError(thumbs.error(), /*thumbs=*/true));
  out.thumbs = std::move(*thumbs);
  return out;
}

}  // namespace vornelic::albums::smart
