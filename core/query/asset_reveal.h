#pragma once
// The file a reveal in the file manager shows for an asset.
#include <filesystem>
#include <string>

#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::library {
struct Library;
}

namespace vornelic::query::asset_reveal {

// The asset's original, opened as util::OriginalFile opens it (a regular file
// beneath the root, no link on the way or in its place), named beneath the
// root's real path. A link planted at the path is refused, never followed out
// of the library to show what it points to. Blocking; errors are display texts.
[[nodiscard]] Result<std::filesystem::path, std::string> reveal_target(library::Library& library, const Uuid& id);

}  // namespace vornelic::query::asset_reveal
