#include "core/search/best_photos.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <span>

#include "core/library/db/fts5_postings.h"
#include "core/library/db/transaction.h"
#include "core/search/doc_sizes.h"
#include "core/search/kept_postings.h"
#include "core/page/errors.h"

namespace vornelic::search::best_photos {
namespace {

using library::LibraryError;
using library::db::Connection;
using vornelic::page::catalog;

using Scored = Ranked;

constexpr std::string_view kTable = "assets_fts";
// Above this a group's rowids are too sparse for a bit per rowid.
constexpr std::int64_t kMaxWalkedRowid = std::int64_t{1} << 28;

// The first index from `from` on whose rowid is not below `rowid`: galloping,
// since the next match is usually near.
std::size_t first_not_below(const std::vector<std::int64_t>& ids, std::size_t from, std::int64_t rowid) {
  std::size_t lo = from;
  std::size_t hi = from;
  for (std::size_t step = 1; hi < ids.size() && ids[hi] < rowid; step *= 2) {
    lo = hi + 1;
    hi += step;
  }
  const auto end = ids.begin() + static_cast<std::ptrdiff_t>(std::min(hi, ids.size()));
  return static_cast<std::size_t>(std::lower_bound(ids.begin() + static_cast<std::ptrdiff_t>(lo), end, rowid) -
                                  ids.begin());
}

// Every matching document with its rank, by SQLite's own bm25(): exact, but it
// reads each matching document's stored size.
Result<std::vector<Scored>, LibraryError> score_all(Connection& conn, const std::string& expression) {
  auto st = VORNELIC_TRY(
      catalog(conn.prepare("SELECT rowid, bm25(assets_fts) FROM assets_fts WHERE assets_fts MATCH ?1")));
  st.bind(1, expression);
  std::vector<Scored> out;
  while (VORNELIC_TRY(catalog(st.step()))) out.push_back({st.column_double(1), st.column_int64(0)});
  return out;
}

// The live asset ids of these documents, ascending.
Result<std::vector<std::string>, LibraryError> live_ids(Connection& conn, std::span<const Scored> group) {
  auto st = VORNELIC_TRY(catalog(conn.prepare(kLiveAssetOfDocument)));
  std::vector<std::string> out;
  for (const Scored& s : group) {
    st.reset();
    st.bind(1, s.rowid);
    if (VORNELIC_TRY(catalog(st.step()))) out.push_back(st.column_text(0));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The `need` smallest live asset ids among the group's documents, walking the
// shadow table in asset-id order. When the group is a sizeable share of the
// library its first members turn up within a few hundred rows. Nothing when the
// walk passes `budget` rows (the caller then looks every member up).
Result<std::optional<std::vector<std::string>>, LibraryError> walk_smallest(Connection& conn,
                                                                             std::span<const Scored> group,
                                                                             std::size_t need, std::int64_t budget) {
  // The members by rowid, one bit each (rowids are dense: MAX + 1).
  std::int64_t top = 0;
  for (const Scored& s : group) top = std::max(top, s.rowid);
  if (top >= kMaxWalkedRowid) return std::optional<std::vector<std::string>>();
  std::vector<std::uint64_t> bits(static_cast<std::size_t>(top / 64) + 1, 0);
  std::size_t members = 0;
  for (const Scored& s : group) {
    if (s.rowid < 0) continue;
    auto& word = bits[static_cast<std::size_t>(s.rowid / 64)];
    const std::uint64_t bit = std::uint64_t{1} << (s.rowid % 64);
    members += (word & bit) == 0;
    word |= bit;
  }
  const auto member = [&](std::int64_t rowid) {
    return rowid >= 0 && rowid <= top &&
           (bits[static_cast<std::size_t>(rowid / 64)] >> (rowid % 64) & 1) != 0;
  };
  auto walk = VORNELIC_TRY(catalog(conn.prepare("SELECT asset_id, fts_rowid FROM assets_fts_map ORDER BY asset_id")));
  auto live = VORNELIC_TRY(catalog(conn.prepare("SELECT 1 FROM assets WHERE id = ?1 AND deleted_at IS NULL")));
  std::vector<std::string> out;
  std::size_t seen = 0;
  for (std::int64_t steps = 0; out.size() < need && seen < members;) {
    if (!VORNELIC_TRY(catalog(walk.step()))) break;
    if (++steps > budget) return std::optional<std::vector<std::string>>();
    if (!member(walk.column_int64(1))) continue;
    ++seen;
    std::string id = walk.column_text(0);
    live.reset();
    live.bind(1, id);
    if (VORNELIC_TRY(catalog(live.step()))) out.push_back(std::move(id));
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

// The grid rows of these ids, in the given order.
Result<std::vector<vornelic::page::AssetRow>, LibraryError> rows_of(Connection& conn,
                                                                   const std::vector<std::string>& ids) {
  std::vector<vornelic::page::AssetRow> out;
  if (ids.empty()) return out;
  std::string sql = "SELECT " + std::string(vornelic::page::asset_row::kGridColumns) + "\nFROM assets a WHERE a.id IN (";
  for (std::size_t i = 1; i <= ids.size(); ++i) sql += (i > 1 ? ", ?" : "?") + std::to_string(i);
  auto st = VORNELIC_TRY(catalog(conn.prepare(sql + ")")));
  for (std::size_t i = 0; i < ids.size(); ++i) st.bind(static_cast<int>(i + 1), ids[i]);
  std::map<std::string, vornelic::page::AssetRow> by_id;
  std::optional<vornelic::page::asset_row::Columns> columns;
  while (VORNELIC_TRY(catalog(st.step()))) {
    if (!columns) columns = VORNELIC_TRY(vornelic::page::asset_row::Columns::resolve(st));
    std::string id;
    auto row = VORNELIC_TRY(vornelic::page::asset_row::decode(st, *columns, &id));
    by_id.emplace(std::move(id), std::move(row));
  }
  for (const std::string& id : ids)
    if (auto it = by_id.find(id); it != by_id.end()) out.push_back(std::move(it->second));
  return out;
}

}  // namespace

Result<std::optional<std::vector<Ranked>>, LibraryError> ranks(library::db::Pool& pool, Connection& conn,
                                                              const std::string& expression) {
  using Out = std::optional<std::vector<Ranked>>;
  using library::db::fts5_postings::PhrasePostings;
  auto parsed = library::db::fts5_postings::phrases_of(expression);
  if (!parsed || parsed->empty()) return Out();
  const kept_postings::IndexState now = VORNELIC_TRY(kept_postings::state(conn));
  const std::vector<library::db::fts5_postings::Phrase> phrases =
      VORNELIC_TRY(kept_postings::narrowed(pool, conn, std::move(*parsed), now));

  // The phrases' postings: kept ones where a plain term is kept for this state
  // of the index, the others read (and kept when many documents hold them).
  std::vector<std::string> keys;
  std::vector<std::shared_ptr<const PhrasePostings>> lists;
  std::vector<bool> have;
  for (const auto& phrase : phrases) {
    keys.push_back(phrase.prefix ? std::string() : library::db::fts5_postings::expression_of({phrase}));
    lists.push_back(keys.back().empty() ? nullptr : VORNELIC_TRY(kept_postings::find(pool, conn, keys.back(), now)));
    have.push_back(lists.back() != nullptr);
  }
  std::int64_t documents = 0;
  std::int64_t total_tokens = 0;
  if (std::all_of(have.begin(), have.end(), [](bool b) { return b; })) {
    const doc_sizes::Totals t = VORNELIC_TRY(doc_sizes::totals(conn));
    documents = t.documents;
    total_tokens = t.tokens;
  } else {
    auto read = VORNELIC_TRY(catalog(library::db::fts5_postings::read(
        conn, kTable, library::db::fts5_postings::expression_of(phrases), have)));
    if (!read) {
      // No document holds them all, which FTS5 may have taken long to find
      // out: the plain terms that many documents hold are read on their own
      // and kept for the next search, unless one of the phrases matches nothing.
      if (phrases.size() > 1 && std::all_of(keys.begin(), keys.end(), [](const std::string& k) { return !k.empty(); })) {
        auto any = VORNELIC_TRY(catalog(conn.prepare("SELECT rowid FROM assets_fts WHERE assets_fts MATCH ?1 LIMIT 1")));
        bool each = true;
        for (std::size_t i = 0; i < phrases.size() && each; ++i) {
          if (have[i]) continue;
          any.reset();
          any.bind(1, keys[i]);
          each = VORNELIC_TRY(catalog(any.step()));
        }
        any.reset();
        for (std::size_t i = 0; i < phrases.size() && each; ++i) {
          if (have[i]) continue;
          auto alone = VORNELIC_TRY(catalog(library::db::fts5_postings::read(conn, kTable, keys[i])));
          if (!alone || alone->phrases.size() != 1) break;
          if (kept_postings::worth_keeping(alone->phrases[0].rowids.size(), alone->documents))
            kept_postings::keep(pool, keys[i], now, std::make_shared<const PhrasePostings>(std::move(alone->phrases[0])));
        }
      }
      return Out(std::vector<Ranked>());
    }
    if (read->phrases.size() != phrases.size() || read->documents <= 0) return Out();
    documents = read->documents;
    total_tokens = read->tokens;
    for (std::size_t i = 0; i < phrases.size(); ++i) {
      if (have[i]) continue;
      auto list = std::make_shared<const PhrasePostings>(std::move(read->phrases[i]));
      if (!keys[i].empty() && kept_postings::worth_keeping(list->rowids.size(), documents))
        kept_postings::keep(pool, keys[i], now, list);
      lists[i] = std::move(list);
    }
  }
  if (documents <= 0) return Out();
  for (const auto& list : lists)
    if (list->tokens == 0) return Out();  // left to FTS5's own reading of such a phrase
  const auto sizes = VORNELIC_TRY(doc_sizes::current(pool, conn));
  if (!sizes) return Out();

  // bm25() as FTS5 computes it, operation for operation, so that equal ranks stay
  // equal: k1 = 1.2, b = 0.75, every column weighing 1.
  const double k1 = 1.2;
  const double b = 0.75;
  const double avgdl = static_cast<double>(total_tokens) / static_cast<double>(documents);
  std::vector<double> idf;
  for (const auto& list : lists) {
    const auto hits = static_cast<std::int64_t>(list->rowids.size());
    double v = std::log((documents - hits + 0.5) / (hits + 0.5));
    if (v <= 0.0) v = 1e-6;
    idf.push_back(v);
  }

  // The documents holding every phrase: the shortest list drives, the others are
  // advanced to each of its rowids.
  std::size_t driver = 0;
  for (std::size_t i = 1; i < lists.size(); ++i)
    if (lists[i]->rowids.size() < lists[driver]->rowids.size()) driver = i;
  std::vector<std::size_t> at(lists.size(), 0);
  std::vector<double> freq(lists.size(), 0.0);
  std::vector<Ranked> out;
  out.reserve(lists[driver]->rowids.size());
  const PhrasePostings& lead = *lists[driver];
  for (std::size_t j = 0; j < lead.rowids.size(); ++j) {
    const std::int64_t rowid = lead.rowids[j];
    bool all = true;
    for (std::size_t i = 0; i < lists.size() && all; ++i) {
      if (i == driver) {
        freq[i] = static_cast<double>(lead.hits[j]);
        continue;
      }
      const auto& ids = lists[i]->rowids;
      at[i] = first_not_below(ids, at[i], rowid);
      all = at[i] < ids.size() && ids[at[i]] == rowid;
      if (all) freq[i] = static_cast<double>(lists[i]->hits[at[i]]);
    }
    if (!all) continue;
    const std::uint32_t tokens = sizes->at(rowid);
    if (tokens == doc_sizes::kNoDocument) return Out();  // sizes and index disagree: let FTS5 rank
    const double size = static_cast<double>(tokens);
    double score = 0.0;
    for (std::size_t i = 0; i < lists.size(); ++i)
      score += idf[i] * ((freq[i] * (k1 + 1.0)) / (freq[i] + k1 * (1 - b + b * size / avgdl)));
    out.push_back({-1.0 * score, rowid});
  }
  return Out(std::move(out));
}

Result<std::vector<vornelic::page::AssetRow>, LibraryError> best_photos(library::db::Pool& pool, Connection& conn,
                                                                       const std::string& expression,
                                                                       std::size_t limit) {
  // One read snapshot, so that the ranks, the lookups and the rows agree.
  auto tx = VORNELIC_TRY(catalog(library::db::Transaction::deferred(conn)));
  std::optional<std::vector<Scored>> ranked = VORNELIC_TRY(ranks(pool, conn, expression));
  std::vector<Scored> scored = ranked ? std::move(*ranked) : VORNELIC_TRY(score_all(conn, expression));
  std::optional<std::int64_t> documents;  // the largest rowid: about the number of documents

  std::vector<std::string> chosen;
  const auto by_rank = [](const Scored& a, const Scored& b) { return a.rank < b.rank; };
  auto begin = scored.begin();
  bool sorted = false;
  for (int round = 1; chosen.size() < limit && begin != scored.end(); ++round) {
    // The next rank group: every remaining document with the smallest rank. Each
    // group costs a pass over the rest; should many groups hold no live asset
    // (a trashed series), the rest is sorted once instead.
    if (!sorted && round > 16) {
      std::sort(begin, scored.end(), by_rank);
      sorted = true;
    }
    const double best = sorted ? begin->rank : std::min_element(begin, scored.end(), by_rank)->rank;
    const auto group_end = sorted ? std::find_if(begin, scored.end(), [&](const Scored& s) { return s.rank != best; })
                                  : std::partition(begin, scored.end(), [&](const Scored& s) { return s.rank == best; });
    const std::span<const Scored> group(&*begin, static_cast<std::size_t>(group_end - begin));
    const std::size_t need = limit - chosen.size();

    // A walk costs about need * documents / |group| rows; looking every member
    // up costs |group| lookups.
    std::optional<std::vector<std::string>> ids;
    if (group.size() > 64) {
      if (!documents) {
        auto st = VORNELIC_TRY(catalog(conn.prepare("SELECT COALESCE(MAX(fts_rowid), 0) FROM assets_fts_map")));
        documents = VORNELIC_TRY(catalog(st.single_int64()));
      }
      const auto size = static_cast<std::int64_t>(group.size());
      const std::int64_t expected = static_cast<std::int64_t>(need) * *documents / size;
      if (2 * expected < size) ids = VORNELIC_TRY(walk_smallest(conn, group, need, 8 * expected + 1024));
    }
    if (!ids) ids = VORNELIC_TRY(live_ids(conn, group));
    for (std::string& id : *ids) {
      if (chosen.size() == limit) break;
      chosen.push_back(std::move(id));
    }
    begin = group_end;
  }
  return rows_of(conn, chosen);
}

}  // namespace vornelic::search::best_photos
