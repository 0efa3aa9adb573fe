#pragma once
// The catalog kept in line with the library folder through the pass runner:
// the sync scan the page asks for, and the folder watch whose passes are the
// reconciles of this subsystem. Each pass is one library job; what other
// devices wrote is taken in after it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/import/reconcile.h"
#include "core/jobs/pass_runner.h"
#include "core/scan/library_watch.h"
#include "core/util/result.h"

namespace vornelic::import::folder_sync {

// Blocking. Takes in other devices' operation files; a share that cannot be
// read is a warning, never an error.
void pull_ops(library::Library& library);

// The reconcile scopes of the watch's folders (none: the whole library).
std::optional<std::vector<reconcile::FolderScope>> scopes_of(const scan::RescanFolders& folders);

// The whole library reconciled now, then a pull; refused while another library
// job runs. Blocking (never on a runtime worker). Error: the display text.
[[nodiscard]] Result<reconcile::ReconcileStats, std::string> sync_scan(jobs::PassRunner& runner,
                                                                        std::shared_ptr<library::Library> library,
                                                                        std::int32_t importer_offset_minutes,
                                                                        jobs::EventSink events);

// The folder watch (scan::watch_library) with the reconciles as its passes;
// blocking until another library is open.
[[nodiscard]] Result<void, std::string> watch(jobs::PassRunner& runner, scan::LibraryAt library,
                                              std::int32_t importer_offset_minutes, jobs::EventSink events,
                                              scan::WatchTiming timing = {});

}  // namespace vornelic::import::folder_sync
