#include "core/page/thumbs.h"

#include <algorithm>
#include <optional>

#include "core/compute/parallel_for.h"
#include "core/library/paths.h"
#include "core/page/errors.h"
#include "core/util/file_io.h"

namespace vornelic::page {

nlohmann::ordered_json serialize(const std::vector<ThumbRow>& rows) {
  auto array = nlohmann::ordered_json::array();
  for (const auto& r : rows) {
    nlohmann::ordered_json t;
    t["size"] = r.size;
    t["path"] = r.path;
    t["width"] = r.width;
    t["height"] = r.height;
    array.push_back(std::move(t));
  }
  return array;
}

nlohmann::ordered_json thumbs_json(const ThumbMap& thumbs) {
  auto out = nlohmann::ordered_json::object();
  for (const auto& [id, rows] : thumbs) out[id.to_string()] = serialize(rows);
  return out;
}

namespace thumbs {

namespace {

std::uint32_t narrow_or_zero(std::int64_t v) {
  return v < 0 || v > 0xFFFFFFFFll ? 0 : static_cast<std::uint32_t>(v);
}

std::string in_list_sql(std::size_t n) {
  std::string sql = "SELECT asset_id, size, path, width, height\nFROM thumbs\nWHERE asset_id IN (";
  for (std::size_t k = 1; k <= n; ++k) {
    if (k > 1) sql += ',';
    sql += '?';
    sql += std::to_string(k);
  }
  sql += ')';
  return sql;
}

// The rows of one chunk of ids, on `conn`, appended to `out`.
Result<void, library::LibraryError> lookup_chunk(library::db::Connection& conn, const std::filesystem::path& root,
                                                 std::span<const Uuid> chunk, ThumbMap& out) {
  auto st = VORNELIC_TRY(catalog(conn.prepare(in_list_sql(chunk.size()))));
  for (std::size_t k = 0; k < chunk.size(); ++k) st.bind(static_cast<int>(k + 1), chunk[k].to_string());
  while (VORNELIC_TRY(catalog(st.step()))) {
    auto id = Uuid::parse(VORNELIC_TRY(catalog(st.read_text(0))));
    if (!id) return fail(check_failed("thumbs.asset_id is not a UUID"));
    ThumbRow row;
    row.size = narrow_or_zero(VORNELIC_TRY(catalog(st.read_int64(1))));
    row.path = util::lossy_utf8_moved(library::paths::resolve_library_path_text(root, VORNELIC_TRY(catalog(st.read_text(2)))));
    row.width = narrow_or_zero(VORNELIC_TRY(catalog(st.read_int64(3))));
    row.height = narrow_or_zero(VORNELIC_TRY(catalog(st.read_int64(4))));
    // The rows come in id order (and the chunks too): the hint makes each
    // insertion constant time.
    out.try_emplace(out.end(), *id)->second.push_back(std::move(row));
  }
  return {};
}

// Sorted and without repeats: a repeated id matches its rows once, and every
// id sits in one chunk only, so the rows of each asset come from one statement.
std::vector<Uuid> unique_ids(std::span<const Uuid> ids) {
  std::vector<Uuid> unique(ids.begin(), ids.end());
  std::sort(unique.begin(), unique.end());
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  return unique;
}

std::span<const Uuid> chunk_of(std::span<const Uuid> all, std::size_t c) {
  const std::size_t start = c * kIdsPerStatement;
  return all.subspan(start, std::min(kIdsPerStatement, all.size() - start));
}

std::size_t chunk_count(std::size_t ids) { return (ids + kIdsPerStatement - 1) / kIdsPerStatement; }

void sort_rows(ThumbMap& out) {
  for (auto& [id, rows] : out) {
    std::stable_sort(rows.begin(), rows.end(), [](const ThumbRow& a, const ThumbRow& b) { return a.size < b.size; });
  }
}

}  // namespace

Result<ThumbMap, library::LibraryError> thumbs_on_connection(library::db::Connection& conn,
                                                            const std::filesystem::path& root,
                                                            std::span<const Uuid> ids) {
  ThumbMap out;
  const std::vector<Uuid> unique = unique_ids(ids);
  for (std::size_t c = 0; c < chunk_count(unique.size()); ++c) VORNELIC_TRY_VOID(lookup_chunk(conn, root, chunk_of(unique, c), out));
  sort_rows(out);
  return out;
}

Result<ThumbMap, library::LibraryError> thumbs_for_assets(library::db::Pool& pool, const std::filesystem::path& root,
                                                         std::span<const Uuid> ids) {
  ThumbMap out;
  if (ids.empty()) return out;
  const std::vector<Uuid> unique = unique_ids(ids);
  const std::span<const Uuid> all(unique);
  const std::size_t chunks = chunk_count(all.size());

  if (chunks == 1) {
    auto conn = VORNELIC_TRY(catalog(pool.acquire()));
    VORNELIC_TRY_VOID(lookup_chunk(*conn, root, all, out));
  } else {
    // Index seeks independent per chunk (the samples of every day bucket of a
    // large library are tens of thousands): the chunks run side by side on
    // connections of their own, and each asset's rows still come from one
    // statement.
    std::vector<ThumbMap> parts(chunks);
    std::vector<std::optional<library::LibraryError>> errors(chunks);
    compute::foreground_parallel_for(chunks, [&](std::size_t begin, std::size_t end) {
      auto conn = pool.acquire();
      for (std::size_t c = begin; c < end; ++c) {
        if (!conn) {
          errors[c] = database_failed(conn.error());
          continue;
        }
        if (auto r = lookup_chunk(**conn, root, chunk_of(all, c), parts[c]); !r) errors[c] = r.error();
      }
    });
    for (std::size_t c = 0; c < chunks; ++c) {
      if (errors[c]) return fail(std::move(*errors[c]));
      out.merge(parts[c]);
    }
  }
  sort_rows(out);
  return out;
}

}  // namespace thumbs
}  // namespace vornelic::page
