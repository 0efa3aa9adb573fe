#include "core/library/db/fts5_postings.h"

#include <sqlite3.h>

namespace vornelic::library::db::fts5_postings {
namespace {

constexpr const char* kPointerType = "vornelic_fts5_postings";

struct Collector {
  Postings postings;
  bool called = false;
};

int collect_row(const Fts5ExtensionApi* api, Fts5Context* fts, void* user) {
  auto* phrase = static_cast<Phrase*>(user);
  Fts5PhraseIter it;
  int column = 0;
  int offset = 0;
  std::uint32_t n = 0;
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
  p.phrases.resize(static_cast<std::size_t>(n > 0 ? n : 0));
  for (int i = 0; rc == SQLITE_OK && i < n; ++i) {
    Phrase& phrase = p.phrases[static_cast<std::size_t>(i)];
    phrase.tokens = api->xPhraseSize(fts, i);
    rc = api->xQueryPhrase(fts, i, &phrase, collect_row);
  }
  if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  sqlite3_result_null(ctx);
}

}  // namespace

Result<std::optional<Postings>, DbError> read(Connection& conn, std::string_view table, const std::string& expression) {
  const std::string t(table);
  auto st = VORNELIC_TRY(
      conn.prepare("SELECT fts5_postings(" + t + ", ?2) FROM " + t + " WHERE " + t + " MATCH ?1 LIMIT 1"));
  Collector collector;
  st.bind(1, expression).bind_pointer(2, &collector, kPointerType);
  VORNELIC_TRY(st.step());
  st.reset();
  if (!collector.called) return std::optional<Postings>();
  return std::optional<Postings>(std::move(collector.postings));
}

int register_function(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr);
  if (rc != SQLITE_OK) return rc;
  sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  rc = sqlite3_finalize(st);
  if (rc != SQLITE_OK) return rc;
  if (api == nullptr || api->iVersion < 2) return SQLITE_ERROR;
  return api->xCreateFunction(api, "fts5_postings", nullptr, postings_function, nullptr);
}

}  // namespace vornelic::library::db::fts5_postings
