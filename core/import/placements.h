#pragma once
// The record of originals an import is placing: written before the copy or move
// takes its name, dropped once the file's row is committed or its placement
// undone. A process killed in between leaves a file no row names; the next
// import settles it from the record before it plans, so that the same source is
// not placed a second time as "name (2)" beside a copy nothing knows of.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/hash/content_hash.h"
#include "core/library/db/pool.h"
#include "core/library/error.h"
#include "core/util/result.h"

namespace vornelic::import::placements {

struct Placement {
  std::string destination;      // as planned, relative to the root
  std::filesystem::path source;
  hash::ContentHash hash;
  bool moved = false;
};

// This process's mark on its records: those of a running import are never settled.
const std::string& process_token();

// Records the placement about to be made; gives the record's id. Blocking.
[[nodiscard]] Result<std::int64_t, library::LibraryError> record(library::db::Pool& pool, const Placement& placement);
// Drops the record (the placement was committed or undone). Blocking.
[[nodiscard]] Result<void, library::LibraryError> forget(library::db::Pool& pool, std::int64_t id);
// The same on a connection, inside the caller's transaction (the row's).
[[nodiscard]] Result<void, library::LibraryError> forget(library::db::Connection& conn, std::int64_t id);

// Whether an import of this process is placing `hash` at `path` (under the
// planned name or a numbered one placing gave way to): the folder watch leaves
// such a file to the import, whose row follows. Blocking.
[[nodiscard]] Result<bool, library::LibraryError> being_placed(library::db::Pool& pool, const std::string& path,
                                                              const hash::ContentHash& hash);

struct KeptFile {
  std::string path;  // relative to the root
  hash::ContentHash hash;
  std::int64_t record = 0;  // the placement record, to be forgotten once the file is indexed
};

struct Settled {
  std::uint64_t removed = 0;    // copies of an original catalogued elsewhere in the library
  std::vector<KeptFile> kept{};  // to be indexed where they lie
};

// Settles every record another process left: finds the file its placement put
// under the planned name or a numbered one ("name (n)", as placing gives way)
// that no row names and that holds the recorded content. A copy goes only when
// its content is a catalogued original at another path of the library. Anything
// else stays, also a copy whose source still holds the content: in a shared
// library another device's scan may already have taken the file in, and this
// catalog cannot know that. The caller indexes what stays before it plans, so the
// same source is then a duplicate, and only then forgets its record: a process
// killed before the row is in leaves the record for the next import. Every
// other record goes here. Blocking.
[[nodiscard]] Result<Settled, library::LibraryError> settle_left_over(library::db::Pool& pool,
                                                                     const std::filesystem::path& root);

}  // namespace vornelic::import::placements
