#pragma once
// Temporaries that an interrupted import or save as copy left in the library:
// the hidden ".tmp-<uuid>" copies beside originals, the ".save-copy-<uuid>-<name>"
// staging files of saved copies (and their own temporaries) and the
// "<name>.tmp-<uuid>" files of thumbnails. A writer holds an exclusive lock on its temporary until it is
// renamed, so one still being written (here or by another device) is left.
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace vornelic::import::sweep {

// ".tmp-" and a UUID, alone (a copy's temporary) or after a name (a share file's).
bool is_copy_temporary(std::string_view name);
bool is_share_temporary(std::string_view name);
// ".save-copy-", a UUID, "-" and a name (a staging file or its temporary).
bool is_save_copy_staging(std::string_view name);

// Removes the unlocked staging files of saved copies in one folder; gives how many went.
std::size_t remove_save_copy_leftovers(int dir_fd);

// Removes every unlocked temporary below the root (links are not followed);
// gives how many went. Failures are ignored: the next sweep tries again.
std::size_t remove_stale_temporaries(const std::filesystem::path& root);

}  // namespace vornelic::import::sweep
