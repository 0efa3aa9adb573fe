#pragma once
// One poll of the share: does it answer, send what waited while it was away,
// read the other devices' new segments, and note when this device was last in
// step. Failures end in a log line and a link-state change, never an error.
#include <memory>

namespace vornelic::library {
struct Library;
}

namespace vornelic::oplog::share_poll {

// Blocking (the probe waits up to 5 s, the pull reads the share).
void poll_once(library::Library& library);

}  // namespace vornelic::oplog::share_poll
