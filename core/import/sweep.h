#pragma once
// Temporaries that an interrupted import left in the library: the hidden
// ".tmp-<uuid>" copies beside originals and the "<name>.tmp-<uuid>" files of
// thumbnails. A writer holds an exclusive lock on its temporary until it is
// renamed, so one still being written (here or by another device) is left.
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace vornelic::import::sweep {

// ".tmp-" and a UUID, alone (a copy's temporary) or after a name (a share file's).
bool is_copy_temporary(std::string_view name);
bool is_share_temporary(std::string_view name);

// Removes every unlocked temporary below the root (links are not followed);
// gives how many went. Failures are ignored: the next sweep tries again.
std::size_t remove_stale_temporaries(const std::filesystem::path& root);

}  // namespace vornelic::import::sweep
