#pragma once
// The postings of the phrases a large share of the documents carry, kept in
// memory per open catalog: FTS5 takes some 30 ms to walk a word a third of a
// million documents hold, on every search for it. A kept list is tied to the
// index as a read found it (FTS5's totals and structure records) and, through
// the documents' change clock, brought up to date by reading again only the
// documents written since, one seek each; so it never needs telling about
// writes, and a rolled-back write leaves nothing to undo (as doc_sizes).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/library/db/connection.h"
#include "core/library/db/fts5_postings.h"
#include "core/library/db/pool.h"
#include "core/library/error.h"
#include "core/search/doc_sizes.h"
#include "core/util/result.h"

namespace vornelic::search::kept_postings {

using library::db::fts5_postings::PhrasePostings;

// Whether a phrase found in `count` of `documents` documents is kept.
bool worth_keeping(std::size_t count, std::int64_t documents);

// What a read transaction sees of the index.
struct IndexState {
  std::string key;  // doc_sizes::index_key
  std::optional<doc_sizes::Clock> clock;
};
[[nodiscard]] Result<IndexState, library::LibraryError> state(library::db::Connection& conn);

// The kept postings of `phrase` (an expression of one phrase) as `conn`'s read
// transaction, at `now`, sees them; nothing when none are kept for that state.
[[nodiscard]] Result<std::shared_ptr<const PhrasePostings>, library::LibraryError> find(
    library::db::Pool& pool, library::db::Connection& conn, const std::string& phrase, const IndexState& now);

// The phrases with the prefix marker dropped where
// fts5_postings::narrow_prefixes drops it (no other term begins with the
// phrase's last token), from kept answers while the index is unchanged or the
// documents written since hold no longer token beginning with it.
[[nodiscard]] Result<std::vector<library::db::fts5_postings::Phrase>, library::LibraryError> narrowed(
    library::db::Pool& pool, library::db::Connection& conn, std::vector<library::db::fts5_postings::Phrase> phrases,
    const IndexState& now);

// Keeps `postings`, read at `now`, for `phrase` (the least recently used lists
// go when the kept ones grow past their bound).
void keep(library::db::Pool& pool, const std::string& phrase, const IndexState& now,
          std::shared_ptr<const PhrasePostings> postings);

}  // namespace vornelic::search::kept_postings
