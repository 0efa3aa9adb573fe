/*
 * Records page-rendered thumbnails for a video: files first, then the database rows that point to
 * them. The asset must exist, be of kind video and have a content hash, and one that already has
 * rows is answered with those at once. The payloads then pass through checking, writing and
 * inserting as three separate loops, so a bad payload stops the call before the first file. Both
 * outcomes answer through the same read of the stored rows.
 */
#include "core/query/video_thumbs.h"

#include "core/library/db/transaction.h"
#include "core/library/library.h"
#include "core/library/paths.h"
#include "core/query/content_hash.h"
#include "core/page/errors.h"
#include "core/util/unix_time.h"

namespace vornelic::query::video_thumbs {

using page::ThumbRow;
using page::catalog;
using page::check_failed;
namespace {

Result<std::vector<ThumbRow>, library::LibraryError> rows_of(library::Library& library, const Uuid& id) {
  // The lookup works on a batch of ids, so a single id is wrapped in an array.
  const Uuid ids[] = {id};
  auto map = VORNELIC_TRY(page::thumbs::thumbs_for_assets(*library.pool, library.root, ids));
  auto it = map.find(id);
  // An asset absent from the map has no thumbnails, which is an empty list and not an error.
  if (it == map.end()) return std::vector<ThumbRow>{};
  return std::move(it->second);
}

}  // namespace

Result<std::vector<ThumbRow>, library::LibraryError> set_video_thumbs(
    library::Library& library, const Uuid& id, std::span<const thumb_cache::VideoThumbPayload> payloads) {
  const std::string id_text = id.to_string();
  {
    auto conn = VORNELIC_TRY(catalog(library.pool->acquire()));
    auto kind = VORNELIC_TRY(catalog(conn->prepare("SELECT kind FROM assets WHERE id = ?1")));
    kind.bind(1, id_text);
    // No row from the first step means the id is unknown, which is reported apart from an asset of
    // the wrong kind.
    if (!VORNELIC_TRY(catalog(kind.step())))
      return fail(check_failed("no asset with id " + id_text, std::errc::no_such_file_or_directory));
    const std::string stored = VORNELIC_TRY(catalog(kind.read_text(0)));
    if (stored != "video")
      return fail(check_failed("set_video_thumbs called for kind=" + stored + " asset " + id_text,
                               std::errc::invalid_argument));
    auto count = VORNELIC_TRY(catalog(conn->prepare("SELECT COUNT(*) FROM thumbs WHERE asset_id = ?1")));
    count.bind(1, id_text);
    if (VORNELIC_TRY(catalog(count.single_int64())) > 0) return rows_of(library, id);
  }
  auto file = VORNELIC_TRY(content_hash::file_of_asset(library, id));
  // A vanished asset and one without a stored hash end the same way, since the hash is needed to
  // write the files.
  if (!file || !file->hash) return fail(check_failed("asset " + id_text + " has no content hash"));
  // Taken once, so all rows of this call share one generation time.
  const std::int64_t now = util::now_unix_ms();

  // Every payload passes before anything is written.
  std::vector<thumb_cache::CheckedVideoThumb> checked;
  checked.reserve(payloads.size());
  for (const auto& payload : payloads) checked.push_back(VORNELIC_TRY(thumb_cache::check_video_thumbnail(payload)));
  std::vector<thumb_cache::VideoThumbFile> written;
  for (const auto& thumb : checked)
    written.push_back(VORNELIC_TRY(thumb_cache::write_video_thumbnail(library.root, *file->hash, thumb)));

  // An empty payload list opens no write transaction and just returns the rows as they stand.
  if (!written.empty()) {
    auto conn = VORNELIC_TRY(catalog(library.pool->acquire()));
    auto tx = VORNELIC_TRY(catalog(library::db::Transaction::immediate(*conn)));
    for (const auto& tier : written) {
      // The row stores the path relative to the library root, not the full path of the written
      // file.
      const std::string relative = VORNELIC_TRY(library::library_relative_path(library.root, tier.path));
      auto insert = VORNELIC_TRY(catalog(conn->prepare(
          "INSERT INTO thumbs (asset_id, size, path, width, height, generated_at)\n"
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)")));
      insert.bind(1, id_text);
      insert.bind(2, static_cast<std::int64_t>(tier.size));
      insert.bind(3, relative);
      insert.bind(4, static_cast<std::int64_t>(tier.width));
      insert.bind(5, static_cast<std::int64_t>(tier.height));
      insert.bind(6, now);
      VORNELIC_TRY_VOID(catalog(insert.run()));
    }
    // An error in any insert returns before this line, so the set is not committed in part.
    VORNELIC_TRY_VOID(catalog(tx.commit()));
  }
  return rows_of(library, id);
}

}  // namespace vornelic::query::video_thumbs
