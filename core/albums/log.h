#pragma once
// The album rows written by album and member ops: a placeholder album for an id an
// op names, the one statement that writes an album field, and the writers the op
// log calls for these two kinds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/library/db/connection.h"
#include "core/library/error.h"
#include "core/oplog/op.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::albums::log {

// INSERT OR IGNORE of a manual album with no name, sort order 0, created at 0.
[[nodiscard]] Result<void, library::LibraryError> ensure_album_row(library::db::Connection& conn,
                                                                   const Uuid& album_id);

struct AlbumFieldStatement {
  std::string_view sql;
  std::string album_id;  // ?1
  // ?2: NULL, an integer, a text or a blob.
  std::variant<std::monostate, std::int64_t, std::string, std::vector<std::uint8_t>> value;

  [[nodiscard]] Result<void, library::LibraryError> run(library::db::Connection& conn) const;
};

// The statement for an album field; none for a field it does not write.
std::optional<AlbumFieldStatement> apply_album_field(std::string_view album_id, const oplog::OpValue& value);

// Registers the writers of album and member ops with the op log.
void register_op_appliers();

}  // namespace vornelic::albums::log
