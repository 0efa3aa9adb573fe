#pragma once
// The postings of an FTS5 query's phrases, read by an auxiliary function of ours
// (fts5_postings) that every catalog connection has: for each phrase of a MATCH
// expression, in order, the documents that contain it (ascending rowid) and how
// often, plus the table's document and token totals. With these a caller can
// rank matches by the table's own statistics without FTS5 reading each matching
// document's size, which is what makes bm25() slow over many matches.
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

// The last token a query makes of a phrase's text (as narrow_prefixes reads it);
// nothing when it makes none.
std::optional<std::string> last_query_token(Connection& conn, std::string_view text);

// Whether a document text holds a token that begins with `token` and is longer.
[[nodiscard]] Result<bool, DbError> extends_token(Connection& conn, std::string_view text, std::string_view token);

struct PhrasePostings {
  int tokens = 0;                     // tokens of the phrase after tokenizing (0: matches nothing)
  std::vector<std::int64_t> rowids;   // every document containing the phrase, ascending
  std::vector<std::uint32_t> hits;    // the phrase's instances in that document, all columns
};

struct Postings {
  std::int64_t documents = 0;  // documents in the table
  std::int64_t tokens = 0;     // tokens of all documents, all columns
  std::vector<PhrasePostings> phrases;  // in the order of the expression
};

// The postings of `expression` over the FTS5 table `table` (a name of our own
// schema, never outside input); nothing when no document matches the whole
// expression. A phrase whose `skip` entry is true is not read (its postings
// stay empty; its token count is still given).
[[nodiscard]] Result<std::optional<Postings>, DbError> read(Connection& conn, std::string_view table,
                                                            const std::string& expression,
                                                            const std::vector<bool>& skip = {});

// How often the one phrase of `phrase` (an expression of a single phrase) occurs
// in each of these documents, all columns; 0 where it does not or there is no
// such document. One seek per document.
[[nodiscard]] Result<std::vector<std::uint32_t>, DbError> hits_in(Connection& conn, std::string_view table,
                                                                  const std::string& phrase,
                                                                  const std::vector<std::int64_t>& rowids);

// Registers fts5_postings and fts5_phrase_hits on a connection (SQLite's result code).
int register_function(sqlite3* db);

}  // namespace vornelic::library::db::fts5_postings
