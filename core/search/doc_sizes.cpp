/*
 * Keeps a table of token counts indexed by rowid and hands it to readers as a shared, read-only
 * copy. current() builds a key from two index records and returns the kept table when the keys
 * match; otherwise it rereads the documents changed since the kept clock, and if that is not
 * possible it reads the whole docsize table. Key, clock and sizes must come from one snapshot, so
 * the caller needs an open read transaction on the connection. The functions for the key, the
 * clock, the changed rowids and the totals read the database directly and touch no kept state.
 */
#include "core/search/doc_sizes.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "core/library/catalog_indexes.h"

#include "core/page/errors.h"
#include "core/search/per_catalog.h"

namespace vornelic::search::doc_sizes {
namespace {

using library::LibraryError;
using vornelic::page::catalog;

// Above this many slots per document the rowids are too sparse to keep by rowid
// (fts_writer hands out MAX + 1, so this takes purges of most of a library).
constexpr std::int64_t kSlotsPerDocument = 4;
// Lets small catalogs pass despite large gaps: with 1,000 documents the largest rowid may be 4 *
// 1,000 + 65,536 = 69,536.
constexpr std::int64_t kSlack = 1 << 16;

// Changed documents beyond this are read with all the others instead.
constexpr std::int64_t kMaxChanged = 1 << 16;

// `sizes` and `clock` are read and written under `lock`. After a failed patch `sizes` can be empty
// while `clock` still has a value, so current() tests both.
struct Kept {
  std::mutex lock;  // one reader of the sizes at a time; the others wait for its copy
  std::shared_ptr<const DocSizes> sizes;
  std::optional<Clock> clock;  // what the sizes were read at
};

std::shared_ptr<Kept> kept_for(library::db::Pool& pool) { return per_catalog<Kept>(pool); }

}  // namespace

// FTS5's totals record (rowid 1) and structure record (rowid 10), length-prefixed.
Result<std::string, LibraryError> index_key(library::db::Connection& conn) {
  // The fixed order makes equal records give equal keys, since the keys are compared as plain
  // strings.
  auto st = VORNELIC_TRY(catalog(conn.prepare("SELECT id, block FROM assets_fts_data WHERE id IN (1, 10) ORDER BY id")));
  std::string key;
  while (VORNELIC_TRY(catalog(st.step()))) {
    const auto bytes = st.column_blob_view(1);
    key += std::to_string(st.column_int64(0)) + ":" + std::to_string(bytes.size()) + ":";
    key.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  return key;
}

namespace {

// The sum of a size record's varints (SQLite's varint: seven bits a byte, high
// bit set on all but the last, a ninth byte whole).
std::uint64_t sum_of_varints(std::span<const std::uint8_t> bytes) {
  std::uint64_t sum = 0;
  std::size_t i = 0;
  // A record cut off inside a varint adds the bits read so far. An empty record sums to 0.
  while (i < bytes.size()) {
    std::uint64_t v = 0;
    for (int k = 0; i < bytes.size(); ++k) {
      const std::uint8_t b = bytes[i++];
      if (k == 8) {
        v = (v << 8) | b;
        break;
      }
      // The bytes 0x81 0x00 0x05 give (1 << 7) | 0 = 128, then 5, so the sum is 133.
      v = (v << 7) | (b & 0x7f);
      if (!(b & 0x80)) break;
    }
    sum += v;
  }
  return sum;
}

Result<std::shared_ptr<const DocSizes>, LibraryError> read_sizes(library::db::Connection& conn, std::string key) {
  auto range = VORNELIC_TRY(catalog(conn.prepare("SELECT COUNT(*), COALESCE(MAX(id), 0) FROM assets_fts_docsize")));
  if (!VORNELIC_TRY(catalog(range.step()))) return std::shared_ptr<const DocSizes>();
  const std::int64_t count = range.column_int64(0);
  const std::int64_t max_rowid = range.column_int64(1);
  range.reset();
  // A null result is not an error: it tells the caller that no table by rowid is available.
  if (max_rowid < 0 || max_rowid > kSlotsPerDocument * count + kSlack) return std::shared_ptr<const DocSizes>();
  auto out = std::make_shared<DocSizes>();
  out->key = std::move(key);
  // One slot more than the largest rowid, because rowids index the table directly; slot 0 exists
  // even when there are no documents.
  out->tokens.assign(static_cast<std::size_t>(max_rowid) + 1, kNoDocument);
  auto st = VORNELIC_TRY(catalog(conn.prepare("SELECT id, sz FROM assets_fts_docsize")));
  while (VORNELIC_TRY(catalog(st.step()))) {
    const std::int64_t rowid = st.column_int64(0);
    // Guards the write below, as the table was sized by an earlier statement.
    if (rowid < 0 || rowid > max_rowid) return std::shared_ptr<const DocSizes>();
    const std::uint64_t n = sum_of_varints(st.column_blob_view(1));
    // A sum that does not fit below kNoDocument is stored as kNoDocument, so at() reports it like
    // a missing document.
    out->tokens[static_cast<std::size_t>(rowid)] = n < kNoDocument ? static_cast<std::uint32_t>(n) : kNoDocument;
  }
  return std::shared_ptr<const DocSizes>(std::move(out));
}

}  // namespace

Result<std::optional<Clock>, LibraryError> read_clock(library::db::Connection& conn) {
  // Preparing a SELECT on a table that does not exist is an error in SQLite, so the schema is
  // asked first and a catalog without the table gives an empty result.
  auto has = VORNELIC_TRY(catalog(conn.prepare("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = ?1")));
  has.bind(1, library::catalog_indexes::kSearchChangesTable);
  if (VORNELIC_TRY(catalog(has.single_int64())) == 0) return std::optional<Clock>();
  auto st = VORNELIC_TRY(catalog(conn.prepare(
      "SELECT epoch, clock FROM " + std::string(library::catalog_indexes::kSearchChangesTable) + " WHERE id = 1")));
  if (!VORNELIC_TRY(catalog(st.step()))) return std::optional<Clock>();
  Clock c{st.column_int64(0), st.column_int64(1)};
  st.reset();
  return std::optional<Clock>(c);
}

Result<std::optional<std::vector<std::int64_t>>, LibraryError> changed_since(library::db::Connection& conn,
                                                                            std::int64_t since, std::int64_t most) {
  auto changed = VORNELIC_TRY(catalog(conn.prepare(
      "SELECT fts_rowid FROM " + std::string(library::catalog_indexes::kSearchChangedDocsTable) +
      " WHERE clock > ?1 ORDER BY clock LIMIT ?2")));
  // One row more than allowed is requested, which tells "exactly `most`" from "too many" without
  // reading the whole list: for 1,024 the limit is 1,025, and only a 1,025th row gives the empty
  // result.
  changed.bind(1, since).bind(2, most + 1);
  std::vector<std::int64_t> rowids;
  while (VORNELIC_TRY(catalog(changed.step()))) rowids.push_back(changed.column_int64(0));
  changed.reset();
  if (static_cast<std::int64_t>(rowids.size()) > most) return std::optional<std::vector<std::int64_t>>();
  // The rows arrive in clock order, but callers that merge them into lists sorted by rowid need
  // them ascending.
  std::sort(rowids.begin(), rowids.end());
  return std::optional<std::vector<std::int64_t>>(std::move(rowids));
}

Result<Totals, LibraryError> totals(library::db::Connection& conn) {
  auto st = VORNELIC_TRY(catalog(conn.prepare("SELECT block FROM assets_fts_data WHERE id = 1")));
  Totals out;
  if (!VORNELIC_TRY(catalog(st.step()))) return out;
  const auto bytes = st.column_blob_view(0);
  // The document count, then one token total per column.
  std::size_t first = 0;
  while (first < bytes.size() && first < 8 && (bytes[first] & 0x80)) ++first;
  // `first` is now the index of the count's last byte. For 0x81 0x00 0x05 0x07 it is 1, so
  // documents is 128 and tokens is 5 + 7 = 12. An empty record or an unfinished count leaves both
  // totals at 0.
  if (first >= bytes.size()) return out;
  out.documents = static_cast<std::int64_t>(sum_of_varints(bytes.subspan(0, first + 1)));
  out.tokens = static_cast<std::int64_t>(sum_of_varints(bytes.subspan(first + 1)));
  st.reset();
  return out;
}

namespace {

// `old` with the sizes of the documents written after `since` read again; none
// when too many changed or the rowids grew too sparse.
Result<std::shared_ptr<const DocSizes>, LibraryError> patched(library::db::Connection& conn,
                                                             std::shared_ptr<const DocSizes>& old, std::int64_t since,
                                                             std::string key) {
  auto changed = VORNELIC_TRY(changed_since(conn, since, kMaxChanged));
  if (!changed) return std::shared_ptr<const DocSizes>();
  const std::vector<std::int64_t>& rowids = *changed;
  std::shared_ptr<DocSizes> out;
  // `old` refers to the kept pointer itself and the caller holds the lock, so with a count of 1 no
  // reader can see the change. The move empties the kept pointer; if a later step fails, the
  // half-updated table is dropped with `out` and the next call reads afresh.
  if (old.use_count() == 1) {
    // Nobody else holds the old copy: it is brought up to date in place.
    out = std::const_pointer_cast<DocSizes>(std::move(old));
  } else {
    out = std::make_shared<DocSizes>(*old);
  }
  out->key = std::move(key);
  auto size = VORNELIC_TRY(catalog(conn.prepare("SELECT sz FROM assets_fts_docsize WHERE id = ?1")));
  for (const std::int64_t rowid : rowids) {
    // A rowid this far past the end would mostly add empty slots; the null result makes current()
    // try a full read, which applies its own sparseness test.
    if (rowid < 0 || rowid > static_cast<std::int64_t>(out->tokens.size()) + kSlack) return std::shared_ptr<const DocSizes>();
    // With 100 slots, rowid 102 grows the table to 103 and leaves slots 100 and 101 as
    // kNoDocument.
    if (static_cast<std::size_t>(rowid) >= out->tokens.size()) out->tokens.resize(static_cast<std::size_t>(rowid) + 1, kNoDocument);
    size.reset();
    size.bind(1, rowid);
    // Stays in place when the document has no size row any more, which clears the slot of a
    // removed document.
    std::uint32_t tokens = kNoDocument;
    if (VORNELIC_TRY(catalog(size.step()))) {
      const std::uint64_t n = sum_of_varints(size.column_blob_view(0));
      tokens = n < kNoDocument ? static_cast<std::uint32_t>(n) : kNoDocument;
    }
    out->tokens[static_cast<std::size_t>(rowid)] = tokens;
  }
  size.reset();
  return std::shared_ptr<const DocSizes>(std::move(out));
}

}  // namespace

Result<std::shared_ptr<const DocSizes>, LibraryError> current(library::db::Pool& pool, library::db::Connection& conn) {
  std::string key = VORNELIC_TRY(index_key(conn));
  const std::shared_ptr<Kept> kept = kept_for(pool);
  std::lock_guard guard(kept->lock);
  // An equal key means unchanged sizes, so neither the clock nor the docsize table is read.
  if (kept->sizes && kept->sizes->key == key) return kept->sizes;
  const auto clock = VORNELIC_TRY(read_clock(conn));
  // Clocks compare only within one epoch, and a lower clock means this snapshot is older than the
  // kept table; patching moves a table forward only.
  if (kept->sizes && clock && kept->clock && clock->epoch == kept->clock->epoch && clock->clock >= kept->clock->clock) {
    const std::int64_t since = kept->clock->clock;
    // `key` is copied here because the full read below still needs it if the patch gives nothing.
    auto updated = VORNELIC_TRY(patched(conn, kept->sizes, since, key));
    if (updated) {
      kept->sizes = updated;
      kept->clock = clock;
      return updated;
    }
  }
  auto fresh = VORNELIC_TRY(read_sizes(conn, std::move(key)));
  kept->sizes = fresh;
  // Without sizes there is nothing to patch from, so the clock is cleared with them.
  kept->clock = fresh ? clock : std::nullopt;
  return fresh;
}

}  // namespace vornelic::search::doc_sizes
