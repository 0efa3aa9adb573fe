#pragma once
// The folder watch of the open library, its passes run on the pass runner as
// library jobs. On a local disk the watcher's batches drive passes over
// exactly the folders that changed. On a network volume inotify sees no other
// machine's changes: a tick (one second) runs the timed passes — the paths
// other devices named every five seconds while any wait, the whole library
// every ten minutes and once the share answers again after an outage — and a
// change seen here runs a pass over the whole library. A timed pass is skipped
// while another library job runs (the next tick tries again); a pass for a
// change waits for it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/jobs/pass_runner.h"
#include "core/scan/changed_folders.h"
#include "core/util/result.h"

namespace vornelic::library {
struct Library;
}

namespace vornelic::scan {

// What one pass of the watch looks at.
struct WatchPass {
  enum class Kind { folders, whole, named };
  Kind kind = Kind::whole;
  std::vector<RescanFolder> folders{};  // for folders

  bool operator==(const WatchPass&) const = default;
};

// The passes themselves (the import subsystem's reconciles in the program).
class WatchPasses {
 public:
  virtual ~WatchPasses() = default;
  // Blocking, on the thread of the watch; its messages go through `pass`.
  // Error: the display text.
  [[nodiscard]] virtual Result<void, std::string> run(const std::shared_ptr<library::Library>& library,
                                                      const WatchPass& what, jobs::PassContext& pass) = 0;
};

// The watch's periods; tests shorten the tick.
struct WatchTiming {
  std::chrono::milliseconds tick{1'000};
  std::uint64_t named_period_ms = 5'000;
  std::uint64_t full_period_ms = 600'000;
};

// The library open at a runner epoch; none once another one is open.
using LibraryAt = std::function<std::shared_ptr<library::Library>(std::uint64_t epoch)>;

struct WatchRequest {
  LibraryAt library;
  jobs::EventSink events{};
  WatchTiming timing{};
};

// Blocking, on a thread of its own (the blocking pool): returns success once
// another library is open, or the display text of why the watch cannot go on
// (the watcher does not start on a local disk, a pass there fails). The library
// is held only while a pass runs. The runner counts the set-up as a turn, then
// every tick (network volume) or every wait for the watcher (local disk).
[[nodiscard]] Result<void, std::string> watch_library(jobs::PassRunner& runner, WatchPasses& passes,
                                                      WatchRequest request);

}  // namespace vornelic::scan
