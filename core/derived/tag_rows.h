#pragma once
// The tag rows of one asset and the tag text of its search document, replaced
// together. Runs inside the caller's transaction; opens none itself.
#include <string>
#include <string_view>
#include <vector>

#include "core/library/db/connection.h"
#include "core/library/error.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::derived {

// One earned label as stored and shared: its id and probability.
struct ArtifactTag {
  std::string label_id;
  double probability = 0;
  bool operator==(const ArtifactTag&) const = default;
};

}  // namespace vornelic::derived

namespace vornelic::derived::rows {

// Deletes the asset's asset_tags rows, inserts the tags in list order (a label
// id twice fails on the key) and sets the search document's tag text.
[[nodiscard]] Result<void, library::LibraryError> write_tag_rows(library::db::Connection& conn, const Uuid& asset_id,
                                                                 const std::vector<ArtifactTag>& tags,
                                                                 std::string_view search_text);

}  // namespace vornelic::derived::rows
