#pragma once
// The workers of long-running work, one lane per kind, each with its own bound:
// a watch, a pass or an import holds a thread of its kind for as long as it
// runs (also while it waits for the interface to be quiet), never one of the
// blocking pool that answers the interface, and a kind that is busy never
// takes threads from another. Work beyond a kind's bound waits for its turn.
#include <array>
#include <cstddef>
#include <string_view>

#include "core/runtime/lane.h"

namespace vornelic::jobs {

enum class Work {
  watch,         // the folder watch
  library_scan,  // the folder pass the page starts at open
  faces,         // the face passes
  text,          // the text-recognition pass, also an import's follow-up
  tags,          // the tag pass, also an import's follow-up
  face_crops,    // the face-crop back-fill
  sync,          // the sync loop's passes and share polls
  imports,       // import and adoption runs
  save_copy,     // an edited copy rendered and imported
  downloads,     // model and map downloads
  playback,      // a video's playback copy, built while the viewer waits
};

struct WorkShape {
  std::string_view name;  // of the lane's threads
  std::size_t threads;    // the bound
};

// A kind's passes exclude each other (the second is refused at once or waits
// for the run flag), so two threads let a refusal answer while one runs.
inline constexpr std::array<WorkShape, 11> kWorkShapes{{
    {"watch", 2},
    {"libscan", 2},
    {"faces", 2},
    {"text", 2},
    {"tags", 2},
    {"crops", 2},
    {"sync", 3},
    {"import", 4},
    {"savecopy", 2},
    {"download", 6},
    {"playback", 4},
}};

// The lane of a kind; started on first use, lives until the process ends.
runtime::Lane& worker(Work kind);

}  // namespace vornelic::jobs
