#pragma once
// A run of the tagging pass over the open library, and what the tag commands
// read: the counts of tags_status and one asset's labels. The pass needs the
// label vectors, the scene model and the runtime; without any of them it says
// which is missing and marks nothing.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/jobs/pass_runner.h"
#include "core/library/db/pool.h"
#include "core/tags/index_error.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::library {
struct Library;
}

namespace vornelic::tags {

struct TagCounts {
  std::uint32_t pending = 0;
  std::uint32_t tagged = 0;  // live assets, saturating
};
[[nodiscard]] Result<TagCounts, TagIndexError> tag_counts(library::db::Pool& pool);

// The asset's label ids, best first, equal probabilities by id.
[[nodiscard]] Result<std::vector<std::string>, TagIndexError> asset_label_ids(library::db::Pool& pool,
                                                                              const Uuid& asset);

// The assets finished, 0 when another device holds the analysis lease or a
// tagging pass runs already; the reason when tagging cannot run (no label
// vectors in this build, no model, no runtime) or a batch failed. Blocking.
[[nodiscard]] Result<std::uint32_t, std::string> run_tag_scan(jobs::PassRunner& runner,
                                                              std::shared_ptr<library::Library> library,
                                                              std::optional<std::int64_t> imported_since,
                                                              jobs::EventSink events);

}  // namespace vornelic::tags
