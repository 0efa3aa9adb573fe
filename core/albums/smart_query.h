#pragma once
// Counting and paging the assets a smart rule selects: the rule compiled afresh
// (albums::smart::compile) and appended to a fixed query over live assets, its
// values bound in order. Pages run newest capture first, undated last, ties and
// the undated tail by ascending id, with the timeline's keyset cursor.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/albums/smart_compile.h"
#include "core/library/db/pool.h"
#include "core/library/error.h"
#include "core/page/asset_row.h"
#include "core/util/result.h"

namespace vornelic::albums::smart {

// The count and page failures: "rule compile failed: <compile error>" or
// "library error: <LibraryError>". A failed thumbnail lookup of a page is
// reported as the bare LibraryError (`thumbs` set).
class SmartAlbumError {
 public:
  SmartAlbumError(RuleCompileError e) : error_(std::move(e)) {}
  SmartAlbumError(library::LibraryError e, bool thumbs = false) : error_(std::move(e)), thumbs_(thumbs) {}
  std::string display() const;

 private:
  std::variant<RuleCompileError, library::LibraryError> error_;
  bool thumbs_ = false;
};

// A count of a rule that requires a media type few assets carry reads the
// assets of that type instead of every live asset: the same rows, since
// the rule requires the type and an asset carries each type once (the key of
// asset_media_types). The type's rows lead (CROSS JOIN) and each asset is found
// by its id: the planner, without statistics, would rather range over a
// covering capture-time index for every one of them. kTypedBy follows the
// rule's condition; its one value is bound after the rule's.
inline constexpr std::string_view kTypedFrom =
    "\nFROM asset_media_types dm CROSS JOIN assets a INDEXED BY sqlite_autoindex_assets_1\n"
    "LEFT JOIN smart_exif x ON x.asset_id = a.id\n";
inline constexpr std::string_view kTypedBy = "\nAND dm.media_type = ? AND a.id = dm.asset_id";
// A page of such a rule walks `smart_media_types` (the type's assets with their
// capture times, kept equal to the assets') newest first, in page order, and
// finds each asset by its id: no sort, and it stops after the rows the page
// still needs. Its ranges order by dm.capture_time and dm.asset_id; kTypedBy
// follows the rule's condition.
inline constexpr std::string_view kTypedPageFrom =
    "\nFROM smart_media_types dm INDEXED BY smart_media_types_time\n"
    "CROSS JOIN assets a INDEXED BY sqlite_autoindex_assets_1\n"
    "LEFT JOIN smart_exif x ON x.asset_id = a.id\n";

inline constexpr std::uint32_t kDefaultPageSize = 200;
inline constexpr std::uint32_t kMaxPageSize = 1000;

// Live assets the rule selects.
[[nodiscard]] Result<std::int64_t, SmartAlbumError> count(library::db::Pool& pool, const SmartRule& rule);

// One page after `cursor` (the first without one): at most `limit` rows (200 when
// absent, clamped to 1..1000), the next cursor exactly when the page is full, and
// the rows' thumbnails. The rule is compiled before the cursor is decoded.
[[nodiscard]] Result<vornelic::page::AssetPage, SmartAlbumError> page(library::db::Pool& pool,
                                                             const std::filesystem::path& root, const SmartRule& rule,
                                                             const std::optional<std::string>& cursor,
                                                             std::optional<std::uint32_t> limit);

}  // namespace vornelic::albums::smart
