#pragma once
// What the sync commands share: the pull of other devices' changes and the
// route of a pass's progress to the page.
#include <optional>
#include <vector>

#include "app/ipc.h"
#include "app/state.h"
#include "core/scan/watch_filter.h"
#include "core/import/reconcile.h"
#include "core/library/library.h"

namespace vornelic::app::sync {

// Blocking. Takes in other devices' operation files; a share that cannot be
// read is a warning, never an error.
void pull_ops(library::Library& library);

// Sends each event to the page; a closed page drops them.
import::reconcile::EventSink event_sink(Channel channel);

// The folders a watcher batch asks to look at again: a file's folder (flat), a
// folder with everything beneath it, a vanished entry both ways; none = the whole
// library (a rescan, the root itself, a path outside it, too many folders).
std::optional<std::vector<import::reconcile::FolderScope>> folders_of(const std::filesystem::path& root,
                                                                      const scan::WatchOutcome& outcome);

// Waits for the library job flag, then reconciles the folders (none = the whole
// library) and pulls. Nothing when the library changed while it waited.
[[nodiscard]] Result<std::optional<import::reconcile::ReconcileStats>, std::string> reconcile_folders(
    LibraryState& state, std::optional<std::vector<import::reconcile::FolderScope>> folders,
    std::uint64_t generation, std::int32_t offset, const Channel& channel);

}  // namespace vornelic::app::sync
