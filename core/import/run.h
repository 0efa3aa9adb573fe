#pragma once
// An import or adoption run: plan away from the runtime's workers, one task per
// planned file under the run's permits, every outcome counted, the named albums
// filled, and the run's messages on its event queue.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/compute/cancel_flag.h"
#include "core/compute/permits.h"
#include "core/import/context.h"
#include "core/import/event.h"
#include "core/import/event_queue.h"
#include "core/import/plan.h"
#include "core/library/error.h"
#include "core/library/library.h"
#include "core/util/result.h"

namespace vornelic::import {

// The group number of a task that ended without an outcome: no group's.
inline constexpr std::uint64_t kNoGroup = ~std::uint64_t{0};
inline constexpr std::size_t kEventQueueCapacity = 1024;

struct PlannedFile {
  std::filesystem::path source{};
  std::string destination{};  // the group's folder joined with the planned name
  std::uint64_t group = 0;
};

std::vector<PlannedFile> flatten_plan(std::vector<plan::PlannedFolder> plan);
std::vector<std::optional<std::string>> group_labels(const std::vector<plan::PlannedFolder>& plan);

// The plan, built on the blocking pool; a planner that threw gives an I/O error
// at the library root.
asio::awaitable<Result<std::vector<plan::PlannedFolder>, library::LibraryError>> spawn_import_job(
    std::vector<std::filesystem::path> sources, std::shared_ptr<library::Library> library, compute::CancelFlag cancel);

struct FileTask {
  ImportItem item{};
  std::shared_ptr<const ImportContext> context{};
  std::shared_ptr<library::db::Pool> pool{};
  std::uint64_t group = 0;
  std::shared_ptr<EventQueue> events{};
  compute::Permits::Permit permit{};
};

// Sends file_started, imports, sends the outcome and returns it with the group.
asio::awaitable<std::pair<std::uint64_t, ImportEvent>> run_file_task(FileTask task);

enum class AdoptMode { IndexInPlace, Reorganize };

struct RunRequest {
  std::vector<std::filesystem::path> sources{};
  std::int32_t importer_offset_minutes = 0;
  compute::CancelFlag cancel{};
  std::shared_ptr<EventQueue> events{};
  std::optional<AdoptMode> adoption{};  // none: an import (every file copied)
  // Called at named points so that crash tests can stop the process there:
  // "started" (the plan made, no file begun), then per file "placed" (its
  // original under its final name, no row yet) and "cataloged" (its row
  // committed). From several threads at once.
  std::function<void(std::string_view)> at_stage{};
};

// The run: probe, scanning, plan, started, the files, counting, albums,
// (adoption: empty-folder clean-up), finished. Fails only before `started`.
asio::awaitable<Result<ImportStats, library::LibraryError>> run_import(std::shared_ptr<library::Library> library,
                                                                       RunRequest request);

namespace adopt {
// Files lying directly in the adopted folder give no album named after it.
void clear_root_labels(std::vector<plan::PlannedFolder>& plan, const std::filesystem::path& root);
// In place when the file already lies where the plan puts it, else a move.
destination::FilePlacement reorganize_target(const std::filesystem::path& root, const std::filesystem::path& source,
                                             const std::string& destination);
}  // namespace adopt

}  // namespace vornelic::import
