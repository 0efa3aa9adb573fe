#pragma once
// Date buckets: live assets grouped by the viewer's local year, month or day,
// with counts and up to twelve sample assets each, and the ids of one bucket.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/library/db/pool.h"
#include "core/library/error.h"
#include "core/query/calendar.h"
#include "core/query/plan.h"
#include "core/page/thumbs.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::query {

struct Bucket {
  std::string key;  // "" for the assets without capture time
  std::uint64_t count = 0;
  std::vector<Uuid> sample_asset_ids;  // favourites, then rated, then newest; at most 12

  bool operator==(const Bucket&) const = default;
};

struct BucketList {
  std::vector<Bucket> buckets;  // newest period first, the undated bucket last
  page::ThumbMap thumbs;        // of every sample

  nlohmann::ordered_json to_json() const;
  bool operator==(const BucketList&) const = default;
};

namespace buckets {

inline constexpr int kSamples = 12;

// The buckets without thumbnail rows, read afresh.
[[nodiscard]] Result<std::vector<Bucket>, library::LibraryError> list(library::db::Pool& pool,
                                                                     calendar::Granularity granularity,
                                                                     const calendar::Zone& zone, Plan plan = Plan::fast);

// How with_thumbs came by its listing.
enum class Listed {
  kept,     // an earlier call's, nothing it shows changed since
  updated,  // an earlier call's with the buckets of the changed hours read again
  afresh,   // read in full
};

// list, then the thumbnail rows of every sample. The fast plan hands out the
// listing of an earlier call again while the catalog's assets and thumbnail
// rows are unchanged since (their change stamps, catalog_indexes), and after
// a change reads again only the buckets whose hours changed (the change
// clock, catalog_indexes).
[[nodiscard]] Result<std::shared_ptr<const BucketList>, library::LibraryError> with_thumbs(
    library::db::Pool& pool, const std::filesystem::path& root, calendar::Granularity granularity,
    const calendar::Zone& zone, Plan plan = Plan::fast, Listed* how = nullptr);

// Drops every kept listing (the next calls read afresh).
void forget_listings();

// Stores the samples of every hour of live assets that has no row in the hour
// samples (catalog_indexes), a few hundred hours per transaction so that
// imports and edits are not held up: the after-open passes call it.
[[nodiscard]] Result<void, library::LibraryError> fill_hour_samples(library::db::Pool& pool);

}  // namespace buckets

namespace assets_in_bucket {

// Every live asset of the bucket `key` (newest first; "" lists the undated ones by id).
[[nodiscard]] Result<std::vector<Uuid>, library::LibraryError> list(library::db::Pool& pool,
                                                                   calendar::Granularity granularity,
                                                                   std::string_view key, const calendar::Zone& zone,
                                                                   Plan plan = Plan::fast);

}  // namespace assets_in_bucket
}  // namespace vornelic::query
