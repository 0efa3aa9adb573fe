#pragma once
// The People view's reads: every live person with a cover, one person's record,
// the faces of one person. They take the person log's invariants as they stand:
// retired people are hidden from readers and a face's person_id is the live end
// of its chain.
#include <filesystem>

#include "core/library/db/pool.h"
#include "core/library/error.h"
#include "core/util/json_strict.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::faces::person {

using library::LibraryError;

// PersonListItem array, most faces first, then by id.
[[nodiscard]] Result<json::Value, LibraryError> list_people(library::db::Pool& pool,
                                                            const std::filesystem::path& root, bool include_hidden);
// PersonDetail, or null for no such live person.
[[nodiscard]] Result<json::Value, LibraryError> get_person(library::db::Pool& pool, const Uuid& id);
// PersonFaceItem array in face id order.
[[nodiscard]] Result<json::Value, LibraryError> person_faces(library::db::Pool& pool,
                                                             const std::filesystem::path& root, const Uuid& person);

}  // namespace vornelic::faces::person
