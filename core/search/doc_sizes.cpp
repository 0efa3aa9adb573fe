#include "core/search/doc_sizes.h"

#include <map>
#include <mutex>

#include "core/page/errors.h"

namespace vornelic::search::doc_sizes {
namespace {

using library::LibraryError;
using vornelic::page::catalog;

// Above this many slots per document the rowids are too sparse to keep by rowid
// (fts_writer hands out MAX + 1, so this takes purges of most of a library).
constexpr std::int64_t kSlotsPerDocument = 4;
constexpr std::int64_t kSlack = 1 << 16;

struct Kept {
  std::mutex lock;  // one reader of the sizes at a time; the others wait for its copy
  std::shared_ptr<const DocSizes> sizes;
};

std::mutex registry_lock;
std::map<std::weak_ptr<library::db::Pool>, std::shared_ptr<Kept>, std::owner_less<>> registry;

std::shared_ptr<Kept> kept_for(library::db::Pool& pool) {
  std::lock_guard guard(registry_lock);
  std::erase_if(registry, [](const auto& entry) { return entry.first.expired(); });
  auto& slot = registry[pool.weak_from_this()];
  if (!slot) slot = std::make_shared<Kept>();
  return slot;
}

}  // namespace

// FTS5's totals record (rowid 1) and structure record (rowid 10), length-prefixed.
Result<std::string, LibraryError> index_key(library::db::Connection& conn) {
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
  while (i < bytes.size()) {
    std::uint64_t v = 0;
    for (int k = 0; i < bytes.size(); ++k) {
      const std::uint8_t b = bytes[i++];
      if (k == 8) {
        v = (v << 8) | b;
        break;
      }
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
  if (max_rowid < 0 || max_rowid > kSlotsPerDocument * count + kSlack) return std::shared_ptr<const DocSizes>();
  auto out = std::make_shared<DocSizes>();
  out->key = std::move(key);
  out->tokens.assign(static_cast<std::size_t>(max_rowid) + 1, kNoDocument);
  auto st = VORNELIC_TRY(catalog(conn.prepare("SELECT id, sz FROM assets_fts_docsize")));
  while (VORNELIC_TRY(catalog(st.step()))) {
    const std::int64_t rowid = st.column_int64(0);
    if (rowid < 0 || rowid > max_rowid) return std::shared_ptr<const DocSizes>();
    const std::uint64_t n = sum_of_varints(st.column_blob_view(1));
    out->tokens[static_cast<std::size_t>(rowid)] = n < kNoDocument ? static_cast<std::uint32_t>(n) : kNoDocument;
  }
  return std::shared_ptr<const DocSizes>(std::move(out));
}

}  // namespace

Result<std::shared_ptr<const DocSizes>, LibraryError> current(library::db::Pool& pool, library::db::Connection& conn) {
  std::string key = VORNELIC_TRY(index_key(conn));
  const std::shared_ptr<Kept> kept = kept_for(pool);
  std::lock_guard guard(kept->lock);
  if (kept->sizes && kept->sizes->key == key) return kept->sizes;
  auto fresh = VORNELIC_TRY(read_sizes(conn, std::move(key)));
  if (fresh) kept->sizes = fresh;
  return fresh;
}

}  // namespace vornelic::search::doc_sizes
