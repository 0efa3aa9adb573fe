#include "core/albums/log.h"

namespace vornelic::albums::log {

using oplog::OpField;

Result<void, library::LibraryError> ensure_album_row(library::db::Connection& conn, const Uuid& album_id) {
  auto st = conn.prepare(
      "INSERT OR IGNORE INTO albums (id, kind, sort_order, created_at)\n"
      "VALUES (?1, 'manual', 0, 0)");
  if (!st) return fail(library::LibraryError::database(st.error().display()));
  if (auto r = st->bind(1, album_id.to_string()).run(); !r)
    return fail(library::LibraryError::database(r.error().display()));
  return {};
}

Result<void, library::LibraryError> AlbumFieldStatement::run(library::db::Connection& conn) const {
  auto st = conn.prepare(sql);
  if (!st) return fail(library::LibraryError::database(st.error().display()));
  st->bind(1, album_id);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) st->bind_null(2);
        else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) st->bind_blob(2, v);
        else st->bind(2, v);
      },
      value);
  if (auto r = st->run(); !r) return fail(library::LibraryError::database(r.error().display()));
  return {};
}

std::optional<AlbumFieldStatement> apply_album_field(std::string_view album_id, const oplog::OpValue& value) {
  AlbumFieldStatement s;
  s.album_id = std::string(album_id);
  switch (value.field()) {
    case OpField::album_name:
      s.sql = "UPDATE albums SET name = ?2 WHERE id = ?1";
      s.value = value.get<std::string>();
      return s;
    case OpField::album_cover: {
      s.sql = "UPDATE albums SET cover_asset_hash = ?2 WHERE id = ?1";
      if (const auto& h = value.get<std::optional<hash::ContentHash>>())
        s.value = std::vector<std::uint8_t>(h->bytes.begin(), h->bytes.end());
      return s;
    }
    case OpField::album_deleted:
      s.sql = "UPDATE albums SET deleted = ?2 WHERE id = ?1";
      s.value = std::int64_t{value.get<bool>() ? 1 : 0};
      return s;
    case OpField::album_rules:
      s.sql =
          "UPDATE albums\n"
          "SET rule_json = ?2,\n"
          "kind = CASE WHEN ?2 IS NULL THEN 'manual' ELSE 'smart' END\n"
          "WHERE id = ?1";
      if (const auto& r = value.get<std::optional<std::string>>()) s.value = *r;
      return s;
    case OpField::album_sort_order:
      s.sql = "UPDATE albums SET sort_order = ?2 WHERE id = ?1";
      s.value = value.get<std::int64_t>();
      return s;
    case OpField::album_created_at:
      s.sql = "UPDATE albums SET created_at = ?2 WHERE id = ?1";
      s.value = value.get<std::int64_t>();
      return s;
    default:
      return std::nullopt;
  }
}

}  // namespace vornelic::albums::log
