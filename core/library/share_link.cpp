#include "core/library/share_link.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "core/library/device_settings.h"
#include "core/library/library.h"
#include "core/library/manifest.h"
#include "core/library/probe.h"
#include "core/observability/log.h"
#include "core/runtime/lane.h"
#include "core/runtime/runtime.h"
#include "core/util/exception_text.h"
#include "core/util/file_io.h"

namespace vornelic::library::share_link {

namespace fs = std::filesystem;

std::string_view name_of(Link link) {
  switch (link) {
    case Link::Online: return "online";
    case Link::Unanswered: return "unanswered";
    case Link::Offline: return "offline";
    case Link::Draining: return "draining";
  }
  return "online";
}

bool folder_holds_library(const fs::path& root) {
  auto probe = library::open::probe_root(root);
  return probe && !std::holds_alternative<library::RootNotInitialised>(*probe);
}

ProbeHandle start_folder_probe(const fs::path& root, FolderCheck answers, std::string_view what) {
  // Never destroyed: a hanging probe may outlive every static destructor.
  static auto* lock = new std::mutex;
  static auto* in_flight = new std::map<std::pair<fs::path, std::string>, ProbeHandle>;
  std::lock_guard guard(*lock);
  std::erase_if(*in_flight, [](const auto& entry) {
    return entry.second.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  auto key = std::make_pair(root, std::string(what));
  if (auto it = in_flight->find(key); it != in_flight->end()) return it->second;
  auto promise = std::make_shared<std::promise<bool>>();
  ProbeHandle handle = promise->get_future().share();
  in_flight->emplace(std::move(key), handle);
  // Probes have threads of their own: whoever waits for one (a blocking-pool
  // thread, say) never waits for it to get a thread of its own pool, and a probe
  // hanging on a dead mount holds none of that pool.
  static auto* probes = new runtime::Lane("probe", 8);
  probes->post([promise, root, answers = std::move(answers)] {
    bool answered = false;
    try {
      answered = answers(root);
    } catch (...) {
      log::warn("vornelic_core::library::share_link", "a folder probe ended with an exception",
                {{"error", util::exception_text(std::current_exception())}, {"root", util::lossy_utf8(root.string())}});
    }
    promise->set_value(answered);
  });
  return handle;
}

bool folder_answers(const fs::path& root, std::chrono::milliseconds limit, FolderCheck answers) {
  ProbeHandle probe = start_folder_probe(root, std::move(answers));
  return probe.wait_for(limit) == std::future_status::ready && probe.get();
}

void record_failure(ShareLinkState& state, std::uint64_t now_ms) {
  if (state.link == Link::Online || state.link == Link::Draining) ++state.outages;
  if (!state.first_failure_ms) state.first_failure_ms = now_ms;
  const std::uint64_t elapsed = now_ms - std::min(now_ms, *state.first_failure_ms);
  if (state.link == Link::Offline || state.link == Link::Draining || elapsed > kOfflineAfterMs)
    state.link = Link::Offline;
  else
    state.link = Link::Unanswered;
}

void record_answer(ShareLinkState& state, bool drained) {
  state.first_failure_ms.reset();
  if (drained || state.link == Link::Online || state.link == Link::Unanswered) state.link = Link::Online;
  else state.link = Link::Draining;
}

Link is_online(library::Library& library) { return library.sync.link.lock()->link; }

ShareLinkState state_of(library::Library& library) { return library.sync.link.copy(); }

void mark_unanswered(library::Library& library) {
  const std::uint64_t now = library.clock->now_ms();
  const bool went_offline = library.sync.link.with([&](ShareLinkState& state) {
    const bool was_offline = state.link == Link::Offline;
    record_failure(state, now);
    return !was_offline && state.link == Link::Offline;
  });
  // What the loop would rerun after the outage is asked for again when it comes back.
  if (went_offline) library.sync.open_passes_asked.store(false);
  // The running analysis jobs stop at their next item and wait for the share.
  ml_job::cancel_jobs_share_lost(*library.ml_lease);
}

void set_state(library::Library& library, bool drained) {
  library.sync.link.with([&](ShareLinkState& state) { record_answer(state, drained); });
}

bool probe_in_flight(library::Library& library) {
  auto probe = library.sync.probe.lock();
  if (!*probe) return false;
  if ((*probe)->wait_for(std::chrono::seconds(0)) != std::future_status::ready) return true;
  probe->reset();
  return false;
}

bool probe(library::Library& library) {
  if (probe_in_flight(library)) return false;
  const Uuid id = library.manifest.library_uuid;
  // Keyed by the library, so a check of a folder for another library never answers for this one.
  ProbeHandle handle = start_folder_probe(
      library.root,
      [id](const fs::path& root) {
        auto manifest = Manifest::read(root, kHiddenManifest);
        return manifest && manifest->library_uuid == id;
      },
      id.to_string());
  if (handle.wait_for(kProbeLimit) == std::future_status::ready) return handle.get();
  *library.sync.probe.lock() = handle;
  return false;
}

std::optional<Uuid> find_offline_library(const fs::path& local_data_dir, const fs::path& root) {
  const std::string root_text = util::lossy_utf8(root.native());
  std::optional<Uuid> best;
  std::optional<fs::file_time_type> best_time;  // none: unreadable, below every readable time
  std::error_code ec;
  for (fs::directory_iterator it(local_data_dir / "libraries", ec), end; !ec && it != end; it.increment(ec)) {
    auto uuid = Uuid::parse(it->path().filename().string());
    if (!uuid || !DeviceSettings::read(it->path()).names_network_root(root_text)) continue;
    std::error_code time_ec;
    std::optional<fs::file_time_type> modified = fs::last_write_time(it->path() / "device_settings.json", time_ec);
    if (time_ec) modified.reset();
    // Of equal times the later listed wins.
    if (!best || (modified && (!best_time || *modified >= *best_time)) || (!modified && !best_time)) {
      best = uuid;
      best_time = modified;
    }
  }
  return best;
}

}  // namespace vornelic::library::share_link
