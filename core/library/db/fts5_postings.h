#pragma once
// What ranking an FTS5 query needs, read by an auxiliary function of ours
// (fts5_hits) that every catalog connection has: every document matching the
// expression in a rowid range (ascending) with how often each phrase occurs in
// it, how many documents of the range hold each phrase alone, and the table's
// document and token totals. With these a caller ranks matches by the table's
// own statistics without FTS5 reading each matching document's size, which is
// what makes bm25() slow over many matches, and can read one query in parts on
// several connections at once.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/library/db/connection.h"
#include "core/library/db/error.h"
#include "core/util/result.h"

struct sqlite3;

namespace vornelic::library::db::fts5_postings {

// One phrase of an expression as the search builds them: "text" or "text"*,
// one blank between phrases, no quote inside.
struct Phrase {
  std::string text;
  bool prefix = false;
};

// The phrases of such an expression; nothing for any other text.
std::optional<std::vector<Phrase>> phrases_of(std::string_view expression);
std::string expression_of(const std::vector<Phrase>& phrases);

// The phrases with the prefix marker dropped from every one whose last token no
// other term of the index begins: FTS5 copies every posting of a prefix phrase
// into one merged list before it reads any, while a plain term is read where it
// lies. Such a phrase matches the same documents as often, so matches and ranks
// stay the same.
[[nodiscard]] Result<std::vector<Phrase>, DbError> narrow_prefixes(Connection& conn, std::string_view table,
                                                                   std::vector<Phrase> phrases);

struct Matches {
  bool any = false;                 // a document of the range matched (the totals below are read)
  std::int64_t documents = 0;       // documents in the table
  std::int64_t tokens = 0;          // tokens of all documents, all columns
  std::vector<int> phrase_tokens;   // tokens of each phrase after tokenizing (0: matches nothing)
  std::vector<std::int64_t> phrase_documents;  // documents of the range holding each phrase alone
  std::vector<std::int64_t> rowids;  // documents matching the whole expression, ascending
  std::vector<std::uint32_t> hits;   // per matching document, each phrase's instances (all columns)
};

// The matches of `phrases` over the FTS5 table `table` (a name of our own
// schema, never outside input) among rowids [from, to).
[[nodiscard]] Result<Matches, DbError> read_range(Connection& conn, std::string_view table,
                                                  const std::vector<Phrase>& phrases, std::int64_t from,
                                                  std::int64_t to);

// Registers fts5_hits on a connection (SQLite's result code).
int register_function(sqlite3* db);

}  // namespace vornelic::library::db::fts5_postings
