#pragma once
// The open library's belief about whether its folder answers (online,
// unanswered, offline, draining), the bounded folder probe, and the search for
// the local catalog of a library last opened from a network volume.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string_view>

#include "core/util/uuid.h"

namespace vornelic::library {
struct Library;
}

namespace vornelic::library::share_link {

// In this order; the names are what the sync status reports.
enum class Link { Online, Unanswered, Offline, Draining };
std::string_view name_of(Link link);

struct ShareLinkState {
  std::optional<std::uint64_t> first_failure_ms;  // of the current run of failed probes
  Link link = Link::Online;
  // Moves each time the link goes down (a failure while online or draining):
  // whoever looks only now and then still learns of an outage that has
  // already ended.
  std::uint64_t outages = 0;
};

// A run of failed probes longer than this (from 30000 ms on) is offline.
inline constexpr std::uint64_t kOfflineAfterMs = 29'999;
inline constexpr std::chrono::milliseconds kProbeLimit{5'000};

// A probe in flight; shared by every caller that asks while it runs.
using ProbeHandle = std::shared_future<bool>;
using FolderCheck = std::function<bool(const std::filesystem::path&)>;

// True when the folder holds a ready or incompatible library (`open::probe_root`).
bool folder_holds_library(const std::filesystem::path& root);

// Starts `answers` (root) on the runtime's blocking pool, unless a check of the
// same root and `what` is still in flight: then its handle is returned, so a
// dead mount holds one blocking thread however often it is asked about. A
// hanging check keeps that thread; its late result is dropped. An exception out
// of `answers` counts as not answering.
ProbeHandle start_folder_probe(const std::filesystem::path& root, FolderCheck answers = folder_holds_library,
                               std::string_view what = {});

// start_folder_probe, waiting at most `limit`; any failure or time-out is false.
bool folder_answers(const std::filesystem::path& root, std::chrono::milliseconds limit = kProbeLimit,
                    FolderCheck answers = folder_holds_library);

// The current state (all four values), read under the share link lock.
Link is_online(library::Library& library);
// The whole state, read at once under the share link lock.
ShareLinkState state_of(library::Library& library);
// Records one failed probe: unanswered for the first 30 s of a run of failures,
// offline after that or when it was already offline or draining. Then stops the
// running analysis jobs without waiting for them.
void mark_unanswered(library::Library& library);
// Records an answered probe: online when `drained` or when it was online or
// unanswered, otherwise draining.
void set_state(library::Library& library, bool drained);

// Pure state changes behind mark_unanswered and set_state.
void record_failure(ShareLinkState& state, std::uint64_t now_ms);
void record_answer(ShareLinkState& state, bool drained);

// Whether the folder answers within the probe limit and still holds this
// library's manifest. Never changes the link state: the caller records it. While
// a check that timed out still runs, answers false at once without touching the
// share.
bool probe(library::Library& library);
// True while a check that outlived its limit still runs; clears a finished one.
bool probe_in_flight(library::Library& library);

// The library uuid of the local library folder (under <local>/libraries) whose
// device settings record `root` as their network root; with several, the one whose
// device_settings.json changed last. Touches only the local data directory.
std::optional<Uuid> find_offline_library(const std::filesystem::path& local_data_dir,
                                         const std::filesystem::path& root);

}  // namespace vornelic::library::share_link
