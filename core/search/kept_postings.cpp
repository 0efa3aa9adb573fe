#include "core/search/kept_postings.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "core/page/errors.h"
#include "core/search/per_catalog.h"

namespace vornelic::search::kept_postings {
namespace {

using library::LibraryError;
using vornelic::page::catalog;

constexpr std::string_view kTable = "assets_fts";
// A list shorter than this is read faster than it is kept up to date.
constexpr std::size_t kMinDocuments = 64;
// Kept when at least one document in this many holds the phrase.
constexpr std::int64_t kShareOfDocuments = 32;
// All kept lists together (12 bytes a document): about 24 MiB.
constexpr std::size_t kMaxKeptDocuments = std::size_t{1} << 21;
// More documents written since a list was read: it is read again instead.
constexpr std::int64_t kMaxPatched = 1024;

struct Entry {
  std::shared_ptr<const PhrasePostings> postings;
  IndexState at;
  std::uint64_t used = 0;
};

// At most this many narrowed prefixes are kept (all go when there are more).
constexpr std::size_t kMaxNarrowings = 4096;

struct Kept {
  std::mutex lock;
  std::map<std::string, Entry, std::less<>> entries;
  std::map<std::string, IndexState, std::less<>> narrowings;  // last token of a narrowed prefix
  std::size_t documents = 0;  // of all kept lists
  std::uint64_t uses = 0;

  void erase(std::map<std::string, Entry, std::less<>>::iterator it) {
    documents -= it->second.postings->rowids.size();
    entries.erase(it);
  }
  void put(const std::string& phrase, Entry entry) {
    if (auto it = entries.find(phrase); it != entries.end()) erase(it);
    const std::size_t size = entry.postings->rowids.size();
    if (size > kMaxKeptDocuments) return;
    while (documents + size > kMaxKeptDocuments && !entries.empty()) {
      auto oldest = std::min_element(entries.begin(), entries.end(),
                                     [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
      erase(oldest);
    }
    entry.used = ++uses;
    documents += size;
    entries.emplace(phrase, std::move(entry));
  }
};

std::shared_ptr<Kept> kept_for(library::db::Pool& pool) { return per_catalog<Kept>(pool); }

// Up to this many changed documents a list nobody else holds is changed in
// place (a fresh copy of a long list costs more than moving its tail).
constexpr std::size_t kMaxInPlace = 16;

// `old` without the changed documents, then with those of them that hold the
// phrase (`hits` in the order of `changed`, both ascending by rowid).
std::shared_ptr<const PhrasePostings> patched(std::shared_ptr<const PhrasePostings>& kept,
                                              const std::vector<std::int64_t>& changed,
                                              const std::vector<std::uint32_t>& hits) {
  if (kept.use_count() == 1 && changed.size() <= kMaxInPlace) {
    auto list = std::const_pointer_cast<PhrasePostings>(std::move(kept));
    for (std::size_t j = 0; j < changed.size(); ++j) {
      const auto it = std::lower_bound(list->rowids.begin(), list->rowids.end(), changed[j]);
      const auto at = it - list->rowids.begin();
      const bool present = it != list->rowids.end() && *it == changed[j];
      if (present && hits[j] > 0) {
        list->hits[static_cast<std::size_t>(at)] = hits[j];
      } else if (present) {
        list->rowids.erase(it);
        list->hits.erase(list->hits.begin() + at);
      } else if (hits[j] > 0) {
        list->rowids.insert(it, changed[j]);
        list->hits.insert(list->hits.begin() + at, hits[j]);
      }
    }
    return list;
  }
  const PhrasePostings& old = *kept;
  auto out = std::make_shared<PhrasePostings>();
  out->tokens = old.tokens;
  out->rowids.reserve(old.rowids.size() + changed.size());
  out->hits.reserve(old.rowids.size() + changed.size());
  std::size_t j = 0;
  const auto add_changed_below = [&](std::int64_t bound, bool all) {
    for (; j < changed.size() && (all || changed[j] < bound); ++j)
      if (hits[j] > 0) {
        out->rowids.push_back(changed[j]);
        out->hits.push_back(hits[j]);
      }
  };
  for (std::size_t i = 0; i < old.rowids.size(); ++i) {
    const std::int64_t rowid = old.rowids[i];
    add_changed_below(rowid, false);
    if (j < changed.size() && changed[j] == rowid) continue;  // read again above or below
    out->rowids.push_back(rowid);
    out->hits.push_back(old.hits[i]);
  }
  add_changed_below(0, true);
  return out;
}

}  // namespace

bool worth_keeping(std::size_t count, std::int64_t documents) {
  return count >= kMinDocuments && static_cast<std::int64_t>(count) * kShareOfDocuments >= documents;
}

Result<IndexState, LibraryError> state(library::db::Connection& conn) {
  IndexState out;
  out.key = VORNELIC_TRY(doc_sizes::index_key(conn));
  out.clock = VORNELIC_TRY(doc_sizes::read_clock(conn));
  return out;
}

Result<std::shared_ptr<const PhrasePostings>, LibraryError> find(library::db::Pool& pool, library::db::Connection& conn,
                                                                const std::string& phrase, const IndexState& now) {
  const std::shared_ptr<Kept> kept = kept_for(pool);
  std::lock_guard guard(kept->lock);
  auto it = kept->entries.find(phrase);
  if (it == kept->entries.end()) return std::shared_ptr<const PhrasePostings>();
  Entry& entry = it->second;
  if (entry.at.key == now.key) {
    entry.used = ++kept->uses;
    return entry.postings;
  }
  const auto& then = entry.at.clock;
  // A snapshot older than the kept list, or another open of the catalog: not
  // comparable.
  if (!now.clock || !then || now.clock->epoch != then->epoch || now.clock->clock < then->clock)
    return std::shared_ptr<const PhrasePostings>();
  const auto changed = VORNELIC_TRY(doc_sizes::changed_since(conn, then->clock, kMaxPatched));
  if (!changed) {
    kept->erase(it);
    return std::shared_ptr<const PhrasePostings>();
  }
  const auto hits = VORNELIC_TRY(catalog(library::db::fts5_postings::hits_in(conn, kTable, phrase, *changed)));
  const std::size_t before = entry.postings->rowids.size();
  entry.postings = patched(entry.postings, *changed, hits);
  kept->documents += entry.postings->rowids.size();
  kept->documents -= before;
  entry.at = now;
  entry.used = ++kept->uses;
  return entry.postings;
}

namespace {

// Whether a prefix narrowed at `then` is still narrowed at `now`: no document
// written since holds a longer token beginning with `token` (writes only remove
// or add a document's tokens, so only the added ones can begin another term).
Result<bool, LibraryError> still_narrowed(library::db::Connection& conn, const std::string& token,
                                          const IndexState& then, const IndexState& now) {
  if (then.key == now.key) return true;
  if (!now.clock || !then.clock || now.clock->epoch != then.clock->epoch || now.clock->clock < then.clock->clock)
    return false;
  const auto changed = VORNELIC_TRY(doc_sizes::changed_since(conn, then.clock->clock, kMaxPatched));
  if (!changed) return false;
  auto texts = VORNELIC_TRY(catalog(conn.prepare(
      "SELECT filename, place, exif_text, person_names, ocr_text, tag_text FROM assets_fts_map WHERE fts_rowid = ?1")));
  for (const std::int64_t rowid : *changed) {
    texts.reset();
    texts.bind(1, rowid);
    if (!VORNELIC_TRY(catalog(texts.step()))) continue;
    for (int column = 0; column < 6; ++column)
      if (VORNELIC_TRY(catalog(library::db::fts5_postings::extends_token(conn, texts.column_text(column), token))))
        return false;
  }
  texts.reset();
  return true;
}

}  // namespace

Result<std::vector<library::db::fts5_postings::Phrase>, LibraryError> narrowed(
    library::db::Pool& pool, library::db::Connection& conn, std::vector<library::db::fts5_postings::Phrase> phrases,
    const IndexState& now) {
  const std::shared_ptr<Kept> kept = kept_for(pool);
  std::vector<std::optional<std::string>> tokens(phrases.size());
  bool left = false;  // a prefix phrase without a kept answer
  {
    std::lock_guard guard(kept->lock);
    for (std::size_t i = 0; i < phrases.size(); ++i) {
      if (!phrases[i].prefix) continue;
      tokens[i] = library::db::fts5_postings::last_query_token(conn, phrases[i].text);
      if (tokens[i] && !tokens[i]->empty()) {
        if (auto it = kept->narrowings.find(*tokens[i]); it != kept->narrowings.end()) {
          if (VORNELIC_TRY(still_narrowed(conn, *tokens[i], it->second, now))) {
            it->second = now;
            phrases[i].prefix = false;
            continue;
          }
          kept->narrowings.erase(it);
        }
      }
      left = true;
    }
  }
  if (!left) return phrases;
  std::vector<bool> asked(phrases.size());
  for (std::size_t i = 0; i < phrases.size(); ++i) asked[i] = phrases[i].prefix;
  phrases = VORNELIC_TRY(catalog(library::db::fts5_postings::narrow_prefixes(conn, "assets_fts", std::move(phrases))));
  std::lock_guard guard(kept->lock);
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    if (!asked[i] || phrases[i].prefix || !tokens[i] || tokens[i]->empty()) continue;
    if (kept->narrowings.size() >= kMaxNarrowings) kept->narrowings.clear();
    kept->narrowings[*tokens[i]] = now;
  }
  return phrases;
}

void keep(library::db::Pool& pool, const std::string& phrase, const IndexState& now,
          std::shared_ptr<const PhrasePostings> postings) {
  if (!postings) return;
  const std::shared_ptr<Kept> kept = kept_for(pool);
  std::lock_guard guard(kept->lock);
  kept->put(phrase, Entry{std::move(postings), now, 0});
}

}  // namespace vornelic::search::kept_postings
