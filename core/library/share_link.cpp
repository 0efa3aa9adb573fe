#include "core/library/share_link.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <variant>

#include "core/library/device_settings.h"
#include "core/library/library.h"
#include "core/library/probe.h"
#include "core/runtime/runtime.h"
#include "core/util/file_io.h"

namespace vornelic::library::share_link {

namespace fs = std::filesystem;

bool folder_holds_library(const fs::path& root) {
  auto probe = library::open::probe_root(root);
  return probe && !std::holds_alternative<library::RootNotInitialised>(*probe);
}

ProbeHandle start_folder_probe(const fs::path& root, bool (*answers)(const fs::path&)) {
  // Never destroyed: a hanging probe may outlive every static destructor.
  static auto* lock = new std::mutex;
  static auto* in_flight = new std::map<fs::path, ProbeHandle>;
  std::lock_guard guard(*lock);
  std::erase_if(*in_flight, [](const auto& entry) {
    return entry.second.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  if (auto it = in_flight->find(root); it != in_flight->end()) return it->second;
  auto promise = std::make_shared<std::promise<bool>>();
  ProbeHandle handle = promise->get_future().share();
  in_flight->emplace(root, handle);
  asio::post(runtime::global().blocking_executor(), [promise, root, answers] {
    bool answered = false;
    try {
      answered = answers(root);
    } catch (...) {
    }
    promise->set_value(answered);
  });
  return handle;
}

bool folder_answers(const fs::path& root, std::chrono::milliseconds limit, bool (*answers)(const fs::path&)) {
  ProbeHandle probe = start_folder_probe(root, answers);
  return probe.wait_for(limit) == std::future_status::ready && probe.get();
}

bool record_probe(ShareLinkState& state, bool answered, std::uint64_t now_ms) {
  if (answered) {
    state = ShareLinkState{};
    return false;
  }
  if (!state.first_unanswered_ms) state.first_unanswered_ms = now_ms;
  const bool was_offline = state.link == Link::Offline;
  const std::uint64_t failing_for = now_ms - std::min(now_ms, *state.first_unanswered_ms);
  state.link = failing_for >= kOfflineAfterMs ? Link::Offline : Link::NotAnswering;
  return !was_offline && state.link == Link::Offline;
}

bool probe(library::Library& library) {
  ProbeHandle handle;
  {
    std::lock_guard lock(library.probe_lock);
    if (!library.probe) library.probe = start_folder_probe(library.root);
    handle = *library.probe;
  }
  const bool answered = handle.wait_for(kProbeLimit) == std::future_status::ready && handle.get();
  {
    // The first caller to see the probe finished clears the slot for the next one.
    std::lock_guard lock(library.probe_lock);
    if (library.probe && library.probe->wait_for(std::chrono::seconds(0)) == std::future_status::ready)
      library.probe.reset();
  }
  bool declared_offline = false;
  {
    std::lock_guard lock(library.share_link_lock);
    declared_offline = record_probe(library.share_link, answered, library.clock->now_ms());
  }
  if (declared_offline) library.sync_loop_flag.store(false);
  return answered;
}

std::optional<Uuid> find_offline_library(const fs::path& local_data_dir, const fs::path& root) {
  const std::string root_text = util::lossy_utf8(root.native());
  std::optional<Uuid> best;
  fs::file_time_type best_time = fs::file_time_type::min();
  std::error_code ec;
  for (fs::directory_iterator it(local_data_dir / "libraries", ec), end; !ec && it != end; it.increment(ec)) {
    auto uuid = Uuid::parse(it->path().filename().string());
    if (!uuid || !DeviceSettings::read(it->path()).names_network_root(root_text)) continue;
    std::error_code time_ec;
    const auto modified = fs::last_write_time(it->path() / "device_settings.json", time_ec);
    if (time_ec) continue;
    if (!best || modified > best_time) {
      best = uuid;
      best_time = modified;
    }
  }
  return best;
}

}  // namespace vornelic::library::share_link
