#pragma once
// The People view's reads: every live person with a cover, one person's record,
// the faces of one person. They take the person log's invariants as they stand:
// retired people are hidden from readers and a face's person_id is the live end
// of its chain.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/library/db/pool.h"
#include "core/library/error.h"
#include "core/util/json_strict.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::faces::person {

using library::LibraryError;

// PersonListItem array, most faces first, then by id, written out.
[[nodiscard]] Result<json::Text, LibraryError> list_people(library::db::Pool& pool,
                                                           const std::filesystem::path& root, bool include_hidden);
// PersonDetail, or null for no such live person.
[[nodiscard]] Result<json::Value, LibraryError> get_person(library::db::Pool& pool, const Uuid& id);
// Which of a person's faces: those whose id comes after `after` (from the first
// face when none), at most `limit` of them (all when none).
struct FacesPage {
  std::optional<Uuid> after{};
  std::optional<std::uint32_t> limit{};
};
// The most faces one page holds, and what a smaller or larger limit becomes.
inline constexpr std::uint32_t kMaxFacesPage = 1000;
std::uint32_t clamp_faces_limit(std::uint32_t limit);

// PersonFaceItem array in face id order: every face, or the page asked for.
[[nodiscard]] Result<json::Value, LibraryError> person_faces(library::db::Pool& pool,
                                                             const std::filesystem::path& root, const Uuid& person,
                                                             const FacesPage& page = {});

}  // namespace vornelic::faces::person
