#pragma once
// How background passes take their turn while the interface reports the user
// busy, and the status record the interface reads.
#include <optional>

#include "app/activity.h"
#include "app/ipc.h"
#include "app/state.h"
#include "core/runtime/async_mutex.h"
#include "core/runtime/runtime.h"

namespace vornelic::app::background {

// {paused, resumes_in_ms} from the tracker's pause state.
Json status(const PauseRemaining& pause);

// The turn a pass holds while it works; empty when the gate is off.
struct Turn {
  std::optional<runtime::AsyncMutex::Guard> guard;
};

// Nothing when the job was cancelled (looked at first, then every 250 ms);
// otherwise the pass may go on, holding the turn when the gate is on.
runtime::Task<std::optional<Turn>> wait_until_resumed(LibraryState& state, CancelFlag cancel);

}  // namespace vornelic::app::background
