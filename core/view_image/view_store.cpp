/*
 * Answers a request for a photo's WebP copy: finds the asset in the catalog, rounds the edge,
 * looks in the disk cache, and otherwise starts or joins a flight that reads the original, renders
 * it and keeps the result. The catalog lookup has to come first, because the content hash and
 * orientation it yields are part of the key shared by the cache and the flights. Without a usable
 * cache, requests are still served by rendering. Catalog, file and rendering failures all reach
 * the caller as a ViewError.
 */
#include "core/view_image/view_store.h"

#include <algorithm>

#include "core/compute/job.h"
#include "core/hash/content_hash.h"
#include "core/library/library.h"
#include "core/library/paths.h"
#include "core/observability/log.h"
#include "core/runtime/runtime.h"
#include "core/thumb_cache/disk.h"
#include "core/thumb_cache/render.h"
#include "core/util/confined_original.h"
#include "core/util/file_io.h"

namespace vornelic::view_image {
namespace {

constexpr std::string_view kTarget = "vornelic_core::view_image::store";

using Kind = ViewError::Kind;

struct Located {
  std::string original;  // as the catalog holds it, relative to the root
  hash::ContentHash hash;
  // 1 is EXIF's value for an upright photo; it stays when the column is NULL.
  std::uint32_t orientation = 1;
  std::uint32_t longer = 0;  // 0 when the catalog does not know the size
};

// Values that do not fit become 0 instead of wrapping: -5 and 4294967296 both give 0, which for a
// side means unknown.
std::uint32_t narrow(std::int64_t value) {
  return value >= 0 && value <= 0xFFFFFFFF ? static_cast<std::uint32_t>(value) : 0;
}

Result<Located, ViewError> locate(library::Library& library, const Uuid& id) {
  auto conn = library.pool->acquire();
  if (!conn) return fail(ViewError(Kind::Unreadable, conn.error().display()));
  auto st = (*conn)->prepare(
      "SELECT kind, original_path, original_hash, orientation, width, height FROM assets WHERE id = ?1");
  if (!st) return fail(ViewError(Kind::Unreadable, st.error().display()));
  st->bind(1, id.to_string());
  auto row = st->step();
  if (!row) return fail(ViewError(Kind::Unreadable, row.error().display()));
  // Two levels: the outer result failing is a database error, while a false value inside it means
  // that no row matched.
  if (!*row) return fail(ViewError(Kind::NoAsset));
  if (st->column_text(0) == "video") return fail(ViewError(Kind::NotAStill));
  Located found;
  found.original = st->column_text(1);
  std::vector<std::uint8_t> hash_bytes;
  if (st->column_type(2) == library::db::ColumnType::Blob) hash_bytes = st->column_blob(2);
  // The length must match before the copy into the fixed-size array. A NULL or a value that is not
  // a blob leaves the vector empty and fails here too.
  if (hash_bytes.size() != found.hash.bytes.size())
    return fail(ViewError(Kind::Unreadable, "the asset has no content hash"));
  std::copy(hash_bytes.begin(), hash_bytes.end(), found.hash.bytes.begin());
  if (!st->is_null(3)) found.orientation = narrow(st->column_int64(3));
  // With either side NULL, longer stays 0, and view_edge then cannot tell that a request reaches
  // the photo's own size.
  if (!st->is_null(4) && !st->is_null(5))
    found.longer = std::max(narrow(st->column_int64(4)), narrow(st->column_int64(5)));
  return found;
}

ViewError read_failure(const util::OriginalError& error) {
  using Original = util::OriginalError::Kind;
  // A file over the size limit counts as refused, not as a failed read. Missing drops the detail,
  // so only its fixed text is shown.
  switch (error.kind) {
    case Original::Missing: return ViewError(Kind::Missing);
    case Original::Outside:
    case Original::Link:
    case Original::Folder:
    case Original::NotRegular:
    case Original::TooLarge: return ViewError(Kind::Refused, error.display());
    case Original::Changed:
    case Original::Cancelled:
    case Original::Unreadable: break;
  }
  return ViewError(Kind::Unreadable, error.display());
}

// Through the one opener of originals: beneath the root, no link, a regular file.
Result<std::string, ViewError> read_original(const std::filesystem::path& root, const std::string& original) {
  auto opened = util::OriginalFile::open(root, original);
  if (!opened) return fail(read_failure(opened.error()));
  auto bytes = opened->read_all(thumb_cache::kMaxDecodedOriginalBytes);
  if (!bytes) return fail(read_failure(bytes.error()));
  return std::move(*bytes);
}

// "<2 hex digits>/<hash>.<orientation>.<edge or "full">.webp"
std::string cache_key(const Located& found, std::uint32_t edge) {
  // Named by hash and not by asset id, so assets with the same bytes and orientation share a copy.
  // A hash starting ab12, orientation 6 and edge 1536 give "ab/ab12....6.1536.webp".
  const std::string hex = found.hash.to_hex();
  return hex.substr(0, 2) + "/" + hex + "." + std::to_string(found.orientation) + "." +
         (edge == 0 ? std::string("full") : std::to_string(edge)) + ".webp";
}

// All that a render needs, held by value or shared pointer, so that the flight's body refers to
// neither the store nor the library.
struct Flight {
  std::filesystem::path root;
  Located found;
  std::uint32_t edge = 0;
  std::string key;
  std::shared_ptr<thumb_cache::ThumbCache> cache;  // none when the cache could not open
  std::shared_ptr<std::atomic<std::uint64_t>> renders;
};

// The flight's body, on the requesting thread: read, render on the foreground pool, keep.
Result<std::string, ViewError> produce(const Flight& flight) {
  // A copy another flight finished between the look and the join.
  if (flight.cache)
    if (auto hit = flight.cache->get(flight.key)) return std::move(*hit);
  auto bytes = read_original(flight.root, flight.found.original);
  if (!bytes) return fail(std::move(bytes).error());
  // Counted after the read and before the render: an original that cannot be read adds nothing, a
  // render that fails does.
  flight.renders->fetch_add(1);
  auto job = [bytes = std::move(*bytes), path = library::paths::resolve_library_path(flight.root, flight.found.original),
              orientation = flight.found.orientation, edge = flight.edge] {
    return render_view(bytes, path, orientation, edge);
  };
  auto rendered = compute::wait_on_pool(compute::foreground_pool(), std::move(job));
  // The outer result tells whether the job gave an answer at all; the inner one is render_view's
  // own.
  if (!rendered) return fail(ViewError(Kind::Lost, rendered.error().display()));
  // Only a success is kept, so a failed photo is tried again on a later request.
  if (*rendered && flight.cache) flight.cache->put(flight.key, **rendered);
  return std::move(*rendered);
}

}  // namespace

std::shared_ptr<thumb_cache::ThumbCache> ViewStore::cache() {
  // A failed open still returns normally, so call_once counts it as done: it is logged once, not
  // tried again, and cache_ stays null for the life of the store.
  std::call_once(cache_once_, [this] {
    auto opened = thumb_cache::ThumbCache::open(cache_dir_, capacity_);
    if (!opened) {
      log::warn(kTarget, "could not open the cache of photos for the viewer",
                {{"error", opened.error().display()}, {"dir", util::lossy_utf8(cache_dir_.string())}});
      return;
    }
    cache_ = std::move(*opened);
  });
  return cache_;
}

Result<std::string, ViewError> ViewStore::view(library::Library& library, const ViewRequest& request) {
  Located found = VORNELIC_TRY(locate(library, request.id));
  const std::uint32_t edge = view_edge(request.edge, found.longer);
  Flight flight{library.root, std::move(found), edge, {}, cache(), renders_};
  flight.key = cache_key(flight.found, edge);
  if (flight.cache)
    if (auto hit = flight.cache->get(flight.key)) return std::move(*hit);
  // Copied out first, because the flight, key included, is moved into the closure within the same
  // call.
  const std::string key = flight.key;
  std::optional<Outcome> outcome =
      flights_.run_here(key, [flight = std::move(flight)](compute::CancelFlag) { return produce(flight); });
  if (!outcome) return fail(ViewError(Kind::Lost));
  return std::move(*outcome);
}

}  // namespace vornelic::view_image
