#pragma once
// The splash-to-main hand-over, the retry and the watchdog thread.
#include <string>

#include "app/boot_state.h"
#include "app/shell_host.h"
#include "core/util/result.h"

namespace vornelic::app::boot {

// Shows and focuses "main", then closes "splash" 120 ms later from a thread of
// its own. Window failures are logged, never returned.
void hand_over(BootState& state, ShellHost& shell);
// Resets the tracker and reloads the main window.
[[nodiscard]] Result<void, std::string> reload_main_window(BootState& state, ShellHost& shell);
// Body of the watchdog thread: polls every 500 ms until the hand-over.
void watchdog(BootState& state, ShellHost& shell);

}  // namespace vornelic::app::boot
