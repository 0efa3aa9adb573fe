#pragma once
// After a run: the files of every plan group that carries an album name go into
// the live manual album of that name, which is made when there is none.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/import/event.h"
#include "core/library/library.h"

namespace vornelic::import::auto_album {

// The assets of one group's outcomes: imported, restored and skipped ones.
std::vector<std::string> imported_asset_ids(const std::vector<std::pair<std::uint64_t, ImportEvent>>& outcomes,
                                            std::uint64_t group);

// Never fails: a group whose album cannot be found, made or filled is logged
// ("[import] auto-album <name> sync failed: <error>") and the next one follows.
void add_to_named_album(library::Library& library, const std::vector<std::optional<std::string>>& labels,
                        const std::vector<std::pair<std::uint64_t, ImportEvent>>& outcomes);

}  // namespace vornelic::import::auto_album
