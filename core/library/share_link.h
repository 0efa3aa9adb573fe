#pragma once
// The state of the link to a library folder (answering, not answering, offline),
// the folder-answer probe with its time limit, and the search for the local catalog
// of a library last opened from a network volume.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>

#include "core/util/uuid.h"

namespace vornelic::library {
struct Library;
}

namespace vornelic::library::share_link {

enum class Link { Answering, NotAnswering, Offline };

struct ShareLinkState {
  std::optional<std::uint64_t> first_unanswered_ms;
  Link link = Link::Answering;
};

// Probes that keep failing this long turn "not answering" into "offline".
inline constexpr std::uint64_t kOfflineAfterMs = 30'000;
inline constexpr std::chrono::milliseconds kProbeLimit{5'000};

// A probe in flight; shared by every caller that asks while it runs.
using ProbeHandle = std::shared_future<bool>;

// True when the folder holds a ready or incompatible library (`open::probe_root`).
bool folder_holds_library(const std::filesystem::path& root);

// Starts `answers` (root) on the runtime's blocking pool, unless a probe of the
// same root is still in flight: then its handle is returned, so a dead mount
// holds one blocking thread however often it is asked about. A hanging probe
// keeps that thread; its late result is simply dropped. An exception out of
// `answers` counts as not answering.
ProbeHandle start_folder_probe(const std::filesystem::path& root,
                               bool (*answers)(const std::filesystem::path&) = folder_holds_library);

// start_folder_probe, waiting at most `limit`; any failure or time-out is false.
bool folder_answers(const std::filesystem::path& root, std::chrono::milliseconds limit = kProbeLimit,
                    bool (*answers)(const std::filesystem::path&) = folder_holds_library);

// Whether the open library's folder answers, one probe at a time per library, and
// the outcome recorded in its share link.
bool probe(library::Library& library);

// Records one probe outcome at `now_ms` (pure state change, for probe and tests).
// Returns true when this outcome declared the folder offline.
bool record_probe(ShareLinkState& state, bool answered, std::uint64_t now_ms);

// The library uuid of the local library folder (under <local>/libraries) whose
// device settings record `root` as their network root; with several, the one whose
// device_settings.json changed last. Touches only the local data directory.
std::optional<Uuid> find_offline_library(const std::filesystem::path& local_data_dir,
                                         const std::filesystem::path& root);

}  // namespace vornelic::library::share_link
