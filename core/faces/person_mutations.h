#pragma once
// The user's decisions about people: each becomes one journalled op (or one per
// face) in one catalog transaction, together with the liveness check and the
// touch of updated_at. The ops' catalog effect is the person log's.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/library/db/connection.h"
#include "core/library/error.h"
#include "core/library/library.h"
#include "core/oplog/op.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::faces::person_mutations {

using library::LibraryError;
using library::db::Connection;

// A people row with retired = 0 (hidden people are live).
[[nodiscard]] Result<bool, LibraryError> person_is_live(Connection& conn, const Uuid& person);
// Writes updated_at as given, also when older; a missing row is no error.
[[nodiscard]] Result<void, LibraryError> touch_person(Connection& conn, const Uuid& person, std::int64_t at_ms);

// Rename, hide, cover and delete: journalled when the person is live, dropped
// silently otherwise.
[[nodiscard]] Result<void, LibraryError> apply_person_field(library::Library& library, const Uuid& person,
                                                            oplog::OpValue value, std::int64_t at_ms);

// The rename's value: trimmed of Unicode white space, none when nothing is left.
std::optional<std::string> person_name_value(std::string_view name);

// Fails unless the face exists and shows under the person.
[[nodiscard]] Result<void, LibraryError> check_cover_face(library::Library& library, const Uuid& person,
                                                          const Uuid& face);

// src into dst. Same ids or a src that is not live: nothing. A dst that is not
// live is refused: no command could bring its faces back under anyone.
[[nodiscard]] Result<void, LibraryError> merge_people(library::Library& library, const Uuid& src, const Uuid& dst,
                                                      std::int64_t at_ms);

// Moves every face to the live person `to`, all or none.
[[nodiscard]] Result<void, LibraryError> reassign_faces(library::Library& library, std::span<const Uuid> faces,
                                                        const Uuid& to, std::int64_t at_ms);
// A new person (the given id) named `name`, holding the faces; all or none.
[[nodiscard]] Result<void, LibraryError> create_from_faces(library::Library& library, std::span<const Uuid> faces,
                                                           const Uuid& new_id, std::optional<std::string> name,
                                                           std::int64_t at_ms);

}  // namespace vornelic::faces::person_mutations
