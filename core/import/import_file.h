#pragma once
// Importing one file: recognise it, identify it by content, skip or restore
// known content, place it, read its EXIF and capture time, make its thumbnail
// (photos: decoded at thumbnail size; videos: the first frame) and write the
// asset in one catalog transaction. One outcome per file.
#include <asio/awaitable.hpp>

#include "core/import/context.h"
#include "core/util/unique_fd.h"
#include "core/import/event.h"
#include "core/import/pool_jobs.h"
#include "core/library/db/pool.h"
#include "core/library/error.h"
#include "core/util/result.h"

namespace vornelic::import::pipeline {

// The outcome event carries the item's source path. A LibraryError means the
// same as file_failed; nothing of the file stays in the catalog then and its
// placement is undone.
asio::awaitable<Result<ImportEvent, library::LibraryError>> import_file(ImportItem item,
                                                                         std::shared_ptr<const ImportContext> context,
                                                                         std::shared_ptr<library::db::Pool> pool);

// The library's 512 thumbnail of this content when it is already there (for
// example written by another device) and both its size and the source's pixel
// size (from the header, swapped for orientations 5 to 8) can be read.
struct ReusedThumb {
  ThumbFile thumb;
  std::uint32_t width = 0, height = 0;  // the photo's
};
// The source's size is read from its bytes as hashed (`name` only tells its
// format).
std::optional<ReusedThumb> reuse_existing_thumbnail(std::string_view bytes, const std::filesystem::path& name,
                                                    const hash::ContentHash& hash, std::int64_t imported_at,
                                                    std::optional<std::uint32_t> orientation,
                                                    const std::filesystem::path& root);

}  // namespace vornelic::import::pipeline
