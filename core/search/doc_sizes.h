#pragma once
// The token count of every search document (all six columns), as FTS5 keeps it
// beside the index, held in memory per open catalog so that ranking a common
// word does not read one stored size per matching document.
//
// The copy is tied to the index's own structure and totals records (FTS5 rewrites
// the first whenever a transaction adds or removes tokens, the second whenever
// the number of documents or of their tokens changes): a read that finds both as
// they were when the copy was made uses it, any other reads the sizes afresh in
// its own snapshot. So the copy never needs telling about writes, whoever makes
// them, and a rolled-back write leaves nothing to undo.
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/library/db/connection.h"
#include "core/library/db/pool.h"
#include "core/library/error.h"
#include "core/util/result.h"

namespace vornelic::search::doc_sizes {

inline constexpr std::uint32_t kNoDocument = std::numeric_limits<std::uint32_t>::max();

struct DocSizes {
  std::string key;                   // the two records the sizes were read with
  std::vector<std::uint32_t> tokens;  // by rowid; kNoDocument where there is none

  std::uint32_t at(std::int64_t rowid) const {
    return rowid >= 0 && static_cast<std::uint64_t>(rowid) < tokens.size() ? tokens[static_cast<std::size_t>(rowid)]
                                                                          : kNoDocument;
  }
};

// The search documents' change clock (catalog_indexes), as `conn` sees it;
// nothing when the catalog does not keep it.
struct Clock {
  std::int64_t epoch = 0;
  std::int64_t clock = 0;
};
[[nodiscard]] Result<std::optional<Clock>, library::LibraryError> read_clock(library::db::Connection& conn);

// The rowids of the documents written after clock `since`, ascending; nothing
// when there are more than `most`.
[[nodiscard]] Result<std::optional<std::vector<std::int64_t>>, library::LibraryError> changed_since(
    library::db::Connection& conn, std::int64_t since, std::int64_t most);

// The index's document count and token total (all columns), from FTS5's own
// totals record: what bm25() reads as its row count and total size.
struct Totals {
  std::int64_t documents = 0;
  std::int64_t tokens = 0;
};
[[nodiscard]] Result<Totals, library::LibraryError> totals(library::db::Connection& conn);

// What the kept sizes are tied to: FTS5's totals and structure records as
// `conn`'s read transaction sees them.
[[nodiscard]] Result<std::string, library::LibraryError> index_key(library::db::Connection& conn);

// The sizes as `conn`'s open read transaction sees them: `pool`'s kept copy when
// the index is unchanged since it was read, else read now (and kept). Nothing
// when the rowids are too sparse for a table by rowid.
[[nodiscard]] Result<std::shared_ptr<const DocSizes>, library::LibraryError> current(library::db::Pool& pool,
                                                                                    library::db::Connection& conn);

}  // namespace vornelic::search::doc_sizes
