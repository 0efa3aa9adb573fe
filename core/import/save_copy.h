#pragma once
// Save as copy: an edit of a photo rendered into a file of its own beside the
// photo ("<stem>_edited_<N>.<ext>"), imported as a new asset through the
// one-file import, given the photo's capture time; the photo's own edits are
// cleared. The photo's file is never written.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/compute/cancel_flag.h"
#include "core/editor/edit_stack.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::library {
struct Library;
}

namespace vornelic::import::save_copy {

// The first "<stem>_edited_<N>.<ext>" (N from 1 to 100000) beside `base` that
// does not exist; ext is "png" for a png base (any case), "jpg" otherwise; the
// stem is made valid UTF-8 (U+FFFD for each bad sequence). None when all are
// taken or `base` has no stem.
std::optional<std::filesystem::path> edited_copy_name(const std::filesystem::path& base);

// ".save-copy-<uuid>-<name>" beside the destination (hidden from folder scans).
std::filesystem::path staging_path(const std::filesystem::path& destination);

struct SavedCopy {
  std::string dest;      // the copy's path, valid UTF-8
  std::string asset_id;  // the asset that holds it
};

struct Hooks {
  // Called with false before rendering and with true before importing.
  std::function<void(bool importing)> stage = [](bool) {};
  // Read once, after rendering: set, the save stops there (nothing imported).
  const compute::CancelFlag* cancelled = nullptr;
};

// Blocking. None when cancelled; errors are the reply texts.
//
// The copy's capture time is the photo's, rounded down to the second, and it
// is written into the copy's own EXIF (in UTC) before it is imported: the
// catalog write of it reaches no other device, but every device that indexes
// the copy reads its file, so each one sees the same time. When the rendered
// copy is content the library already holds, that asset is the answer (its
// path, its id) and nothing of it changes.
[[nodiscard]] Result<std::optional<SavedCopy>, std::string> save_copy(library::Library& library, const Uuid& id,
                                                                      const editor::EditStack& stack,
                                                                      const Hooks& hooks);

}  // namespace vornelic::import::save_copy
