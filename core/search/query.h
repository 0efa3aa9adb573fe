#pragma once
// The search box: photos from the full-text index, people, places and albums
// whose names contain the typed text, and the assets that carry a set of tags.
// Everything here only reads the catalog; each section is its own statement.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/library/db/pool.h"
#include "core/library/error.h"
#include "core/page/asset_row.h"
#include "core/search/file_info.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::search::query {

// At most this many photos, people, places and albums in a text search.
inline constexpr std::int64_t kSectionLimit = 12;
// At most this many photos in a tag search.
inline constexpr int kTagPhotoLimit = 60;

// The longest search text and the most words it may hold: a longer one is no
// search anyone types and only makes the statements slow (a 60,000-word query
// took 16 s) or runs into the database's own limits.
inline constexpr std::size_t kMaxQueryBytes = 1024;
inline constexpr std::size_t kMaxQueryTerms = 32;
// Why the search box refuses `text` (past either bound), or nothing.
std::optional<std::string> query_refusal(std::string_view text);

// The FTS5 phrases of a typed text: each run of non-white-space characters without
// its " ' ( ) * characters, as "run"* (a prefix phrase); runs left empty are dropped.
std::vector<std::string> match_terms(std::string_view text);
// The phrases joined by one blank (FTS5 ANDs them); "" when there are none.
std::string fts_match_expression(std::string_view text);
// The assets carrying all of n distinct labels bound to ?1..?n (n >= 1).
std::string tag_match_sql(std::size_t n);

// The tag search for n labels. "+a.deleted_at" keeps the planner from reading
// every live asset through a deleted_at index for each tagged asset (the
// browsing indexes lead with deleted_at) instead of looking each one up by its
// id; the rows are the same.
std::string tag_photo_sql(std::size_t n);

struct PersonHit {
  Uuid id;
  std::string name;
  std::int64_t face_count = 0;
};
struct PlaceHit {
  std::string place;
  std::int64_t asset_count = 0;
};
struct AlbumHit {
  Uuid id;
  std::string name;
  std::string kind;  // "manual" when the row has none
  std::int64_t asset_count = 0;
};

struct SearchResults {
  vornelic::page::AssetPage photos;
  std::vector<PersonHit> people;
  std::vector<PlaceHit> places;
  std::vector<AlbumHit> albums;
  std::map<Uuid, file_info::FileInfo> files;

  // {"photos", "people", "places", "albums", "files"}
  nlohmann::ordered_json to_json() const;
};

// The free-text search (trimmed of Unicode white space first). People, places and
// albums match their names lowered with the full Unicode mapping against the
// lowered text with % on both sides (a % or _ typed stays a wildcard).
[[nodiscard]] Result<SearchResults, library::LibraryError> search_text(library::db::Pool& pool,
                                                                      const std::filesystem::path& root,
                                                                      std::string_view text);

// Live assets that carry every label (repeats count once), newest capture first.
[[nodiscard]] Result<SearchResults, library::LibraryError> search_tags(library::db::Pool& pool,
                                                                      const std::filesystem::path& root,
                                                                      std::span<const std::string> labels);

// Each label carried by a live asset, in ascending label order, with the number of
// live assets carrying it; with a selection, only over the assets that carry
// every selected label.
[[nodiscard]] Result<std::vector<std::pair<std::string, std::int64_t>>, library::LibraryError> label_counts(
    library::db::Pool& pool, std::span<const std::string> selected);

}  // namespace vornelic::search::query
