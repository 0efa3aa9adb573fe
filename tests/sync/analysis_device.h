#pragma once
// The analysis modes of a device process (device_process.h): "passes" runs the
// media-type, tag, text and face passes in turn with the generated models
// (with decisions > 0: that many, then it takes the lease and keeps it until
// killed); "takeover" meets the holder's lease, sees it again past its
// time-to-live and then runs the passes. Each pass prints one line:
// "<kind>: held by <name>", or "<kind>: ran, <n> done" once the pass started
// its work, "did not run" when it never began.
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "tests/sync/device_process.h"

namespace vornelic::library {
struct Library;
}

namespace vornelic::testing {

// A 320 x 240 photo the generated models read: a field of red, green or blue
// (the scene model's three labels) with noise, so no two photos share content,
// and a black bar the text model reads as a word.
void write_analysis_bmp(const std::filesystem::path& path, std::mt19937_64& rng);

// A decision a call reported as done, for the device's decision log.
using Decided = std::function<void(const std::string& entity, std::string_view field)>;

// The generated models where a user's download puts them.
void install_models(const std::filesystem::path& data_home);

// What the program's start installs: ingest and export of artifacts around each pass.
void install_artifact_hand_off();

// Whether the catalog has two live people and a face: what people edits need.
bool has_people(library::Library& lib);
// One random edit of people (rename, hide or show, merge, a face moved, a new
// person from a face), `label` in the names it gives; true when the call
// reported it done, after logging what it decided.
bool people_edit(library::Library& lib, std::mt19937_64& rng, const std::string& label, const Decided& decided);

// `catch_up` first: what the other devices wrote, as the sync loop reads it.
// "people" makes `decisions` random people edits; "rescan" resets this
// device's faces (people kept), starts a new faces generation and runs the
// face pass; "covers" gives every person with a face one of its own faces as
// its cover.
int analysis_mode(const std::shared_ptr<library::Library>& lib, const DeviceRun& run,
                  const std::function<void()>& catch_up, const Decided& decided);

}  // namespace vornelic::testing
