/*
 * Reads phrase postings and hit counts out of an FTS5 index through two auxiliary SQL functions
 * registered on the connection. read and hits_in build MATCH queries that call these functions;
 * read passes a Collector by pointer, which the function fills during a single step. The other
 * entry points convert between query text and phrases, or run the tokenizer directly to compare
 * tokens. register_function has to succeed on a connection before read or hits_in can prepare
 * their SQL there.
 */
#include "core/library/db/fts5_postings.h"

#include <sqlite3.h>

#include <algorithm>
#include <type_traits>

namespace vornelic::library::db::fts5_postings {
namespace {

constexpr const char* kPointerType = "vornelic_fts5_postings";

// FTS5 hands out its API through the SQL function fts5(): the bound pointer carries the address of
// api, and the step writes through it. The step's own result is ignored because sqlite3_finalize
// reports the same failure.
fts5_api* fts5_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  if (sqlite3_finalize(st) != SQLITE_OK || api == nullptr || api->iVersion < 2) return nullptr;
  return api;
}

// Tokenizes `text` with the index's tokenizer (unicode61, its default options);
// `flags` as FTS5 takes them. False when the tokenizer fails.
template <typename F>
bool tokenize(fts5_api* api, std::string_view text, int flags, F&& each) {
  void* user = nullptr;
  fts5_tokenizer methods{};
  if (api->xFindTokenizer(api, "unicode61", &user, &methods) != SQLITE_OK) return false;
  Fts5Tokenizer* tokenizer = nullptr;
  if (methods.xCreate(user, nullptr, 0, &tokenizer) != SQLITE_OK) return false;
  using Each = std::remove_reference_t<F>;
  // Captures nothing, so it converts to the plain function pointer FTS5 wants; the real callable
  // travels as the void pointer. The token view is valid just for that call, so a callee that
  // keeps the text must copy it.
  const auto call = [](void* f, int, const char* token, int n, int, int) {
    (*static_cast<Each*>(f))(std::string_view(token, static_cast<std::size_t>(n)));
    return SQLITE_OK;
  };
  const int rc = methods.xTokenize(tokenizer, &each, flags, text.data(), static_cast<int>(text.size()), call);
  methods.xDelete(tokenizer);
  return rc == SQLITE_OK;
}

// The last token the tokenizer makes of a phrase as a query reads it; nothing
// when it makes none.
std::optional<std::string> last_token(fts5_api* api, std::string_view text) {
  std::optional<std::string> last;
  // Each token overwrites the one before: "Red Cars" ends as "cars", since unicode61 folds case.
  if (!tokenize(api, text, FTS5_TOKENIZE_QUERY | FTS5_TOKENIZE_PREFIX, [&](std::string_view t) { last.emplace(t); }))
    return std::nullopt;
  return last;
}

struct Collector {
  Postings postings;
  const std::vector<bool>* skip = nullptr;
  bool called = false;
};

int collect_row(const Fts5ExtensionApi* api, Fts5Context* fts, void* user) {
  auto* phrase = static_cast<PhrasePostings*>(user);
  Fts5PhraseIter it;
  int column = 0;
  int offset = 0;
  std::uint32_t n = 0;
  // xQueryPhrase runs a query of one phrase, so that phrase is index 0 here whatever its place in
  // the outer expression. A negative column ends the walk; two instances in column 0 and one in
  // column 2 store 3.
  int rc = api->xPhraseFirst(fts, 0, &it, &column, &offset);
  if (rc != SQLITE_OK) return rc;
  for (; column >= 0; api->xPhraseNext(fts, &it, &column, &offset)) ++n;
  phrase->rowids.push_back(api->xRowid(fts));
  phrase->hits.push_back(n);
  return SQLITE_OK;
}

// fts5_postings(<table>, <pointer>): called on the first matching row only (the
// statement has LIMIT 1); each phrase is walked once through FTS5's own query of
// that phrase alone.
void postings_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                       sqlite3_value** argv) {
  // argv leaves out the table argument. The pointer comes back null unless it was bound under the
  // same type name, so a call with an ordinary SQL value ends in the error below.
  auto* out = argc == 1 ? static_cast<Collector*>(sqlite3_value_pointer(argv[0], kPointerType)) : nullptr;
  if (out == nullptr) return sqlite3_result_error(ctx, "fts5_postings needs its collector", -1);
  if (out->called) return sqlite3_result_null(ctx);
  out->called = true;
  Postings& p = out->postings;
  sqlite3_int64 documents = 0;
  sqlite3_int64 tokens = 0;
  int rc = api->xRowCount(fts, &documents);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  p.documents = documents;
  p.tokens = tokens;
  const int n = api->xPhraseCount(fts);
  // Sized once before the loop, so the address handed to xQueryPhrase stays valid and index i
  // keeps matching phrase i of the expression.
  p.phrases.resize(static_cast<std::size_t>(n > 0 ? n : 0));
  for (int i = 0; rc == SQLITE_OK && i < n; ++i) {
    PhrasePostings& phrase = p.phrases[static_cast<std::size_t>(i)];
    phrase.tokens = api->xPhraseSize(fts, i);
    const auto at = static_cast<std::size_t>(i);
    // A skip list shorter than the phrase count leaves the remaining phrases to be read.
    if (out->skip != nullptr && at < out->skip->size() && (*out->skip)[at]) continue;
    rc = api->xQueryPhrase(fts, i, &phrase, collect_row);
  }
  if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  sqlite3_result_null(ctx);
}

// fts5_phrase_hits(<table>): the instances of the first phrase in this row.
void phrase_hits_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int, sqlite3_value**) {
  Fts5PhraseIter it;
  int column = 0;
  int offset = 0;
  sqlite3_int64 n = 0;
  const int rc = api->xPhraseFirst(fts, 0, &it, &column, &offset);
  if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  for (; column >= 0; api->xPhraseNext(fts, &it, &column, &offset)) ++n;
  sqlite3_result_int64(ctx, n);
}

}  // namespace

// Reads "red car" "blu"* as {red car, false} and {blu, true}. An empty expression gives an empty
// list, while a trailing blank, two blanks in a row or a doubled quote inside a phrase gives
// nothing.
std::optional<std::vector<Phrase>> phrases_of(std::string_view expression) {
  std::vector<Phrase> out;
  for (std::size_t at = 0; at < expression.size();) {
    if (expression[at] != '"') return std::nullopt;
    const std::size_t close = expression.find('"', at + 1);
    if (close == std::string_view::npos) return std::nullopt;
    Phrase p{std::string(expression.substr(at + 1, close - at - 1)), false};
    at = close + 1;
    if (at < expression.size() && expression[at] == '*') {
      p.prefix = true;
      ++at;
    }
    if (at < expression.size()) {
      if (expression[at] != ' ' || at + 1 == expression.size()) return std::nullopt;
      ++at;
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::string expression_of(const std::vector<Phrase>& phrases) {
  std::string out;
  for (const Phrase& p : phrases) {
    if (!out.empty()) out += ' ';
    out += '"' + p.text + (p.prefix ? "\"*" : "\"");
  }
  return out;
}

Result<std::vector<Phrase>, DbError> narrow_prefixes(Connection& conn, std::string_view table,
                                                     std::vector<Phrase> phrases) {
  if (std::none_of(phrases.begin(), phrases.end(), [](const Phrase& p) { return p.prefix; })) return phrases;
  fts5_api* api = fts5_of(conn.raw());
  if (api == nullptr) return phrases;
  const std::string t(table);
  VORNELIC_TRY_VOID(
      conn.exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp." + t + "_terms USING fts5vocab(main, " + t + ", instance)"));
  // The first term after every one that is `token` followed by more: tokens
  // hold no control character, so none lies between token and token + U+0001.
  // (The instance table reads its terms lazily; a term's own count is not read.)
  auto next = VORNELIC_TRY(conn.prepare("SELECT term FROM temp." + t + "_terms WHERE term >= ?1 LIMIT 1"));
  for (Phrase& p : phrases) {
    if (!p.prefix) continue;
    const auto token = last_token(api, p.text);
    if (!token || token->empty()) continue;
    next.reset();
    // For "car" the probe is "car" plus U+0001. In an index of car, card and cat the first term at
    // or after it is card, so the prefix stays; with just car and cat it is cat, and the marker is
    // dropped.
    next.bind(1, *token + '\x01');
    const bool found = VORNELIC_TRY(next.step());
    p.prefix = found && next.column_text(0).starts_with(*token);
  }
  next.reset();
  return phrases;
}

Result<std::optional<Postings>, DbError> read(Connection& conn, std::string_view table, const std::string& expression,
                                              const std::vector<bool>& skip) {
  const std::string t(table);
  auto st = VORNELIC_TRY(
      conn.prepare("SELECT fts5_postings(" + t + ", ?2) FROM " + t + " WHERE " + t + " MATCH ?1 LIMIT 1"));
  Collector collector;
  collector.skip = &skip;
  st.bind(1, expression).bind_pointer(2, &collector, kPointerType);
  // The row itself is not needed: the collector is filled as a side effect, and one that was never
  // called means no match.
  VORNELIC_TRY(st.step());
  st.reset();
  if (!collector.called) return std::optional<Postings>();
  return std::optional<Postings>(std::move(collector.postings));
}

Result<std::vector<std::uint32_t>, DbError> hits_in(Connection& conn, std::string_view table, const std::string& phrase,
                                                    const std::vector<std::int64_t>& rowids) {
  std::vector<std::uint32_t> out;
  if (rowids.empty()) return out;
  const std::string t(table);
  auto st = VORNELIC_TRY(
      conn.prepare("SELECT fts5_phrase_hits(" + t + ") FROM " + t + " WHERE " + t + " MATCH ?1 AND rowid = ?2"));
  for (const std::int64_t rowid : rowids) {
    st.reset();
    st.bind(1, phrase).bind(2, rowid);
    // Results line up with rowids, so a repeated rowid is counted again: {7, 9, 7} with two hits
    // in 7 and none in 9 gives {2, 0, 2}.
    out.push_back(VORNELIC_TRY(st.step()) ? static_cast<std::uint32_t>(st.column_int64(0)) : 0);
  }
  st.reset();
  return out;
}

std::optional<std::string> last_query_token(Connection& conn, std::string_view text) {
  fts5_api* api = fts5_of(conn.raw());
  if (api == nullptr) return std::nullopt;
  return last_token(api, text);
}

Result<bool, DbError> extends_token(Connection& conn, std::string_view text, std::string_view token) {
  fts5_api* api = fts5_of(conn.raw());
  bool found = false;
  // Strictly longer is required: for the token "car", "cards" counts and "car" does not. The
  // callback cannot stop tokenize, so found has to stay set once true.
  const bool ok = api != nullptr && tokenize(api, text, FTS5_TOKENIZE_DOCUMENT, [&](std::string_view t) {
    found = found || (t.size() > token.size() && t.starts_with(token));
  });
  if (!ok) return fail(DbError{SQLITE_ERROR, "the search index's tokenizer is not available"});
  return found;
}

// The names must match the ones in the SQL that read and hits_in build.
int register_function(sqlite3* db) {
  fts5_api* api = fts5_of(db);
  if (api == nullptr) return SQLITE_ERROR;
  const int rc = api->xCreateFunction(api, "fts5_postings", nullptr, postings_function, nullptr);
  if (rc != SQLITE_OK) return rc;
  return api->xCreateFunction(api, "fts5_phrase_hits", nullptr, phrase_hits_function, nullptr);
}

}  // namespace vornelic::library::db::fts5_postings
