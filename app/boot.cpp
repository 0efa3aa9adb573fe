/*
 * Moves the user from the splash to the main window, either on request or when the watchdog's
 * clock decides that the wait is over. The steps and the outcome live in BootState; this code acts
 * on the windows and logs what fails.
 */
#include "app/boot.h"

#include <thread>

#include "core/observability/log.h"

namespace vornelic::app::boot {
namespace {
constexpr std::string_view kTarget = "vornelic_app_lib::commands::boot";
constexpr auto kSplashCloseDelay = std::chrono::milliseconds(120);
}  // namespace

void hand_over(BootState& state, ShellHost& shell) {
  // Marked before the windows are touched, so the boot counts as handed over even if showing the
  // main window fails.
  state.mark_handed_over();
  if (!shell.has_window("main")) {
    log::error(kTarget, "the main window is missing at handover");
  } else {
    if (auto shown = shell.show_window("main"); !shown)
      log::error(kTarget, "failed to show the main window", {{"error", shown.error()}});
    if (auto focused = shell.focus_window("main"); !focused)
      log::warn(kTarget, "failed to focus the main window", {{"error", focused.error()}});
  }
  // The splash stays a moment so its fade-out is not cut short.
  std::thread([&shell] {
    std::this_thread::sleep_for(kSplashCloseDelay);
    // The splash may have gone during the delay, which is no error.
    if (!shell.has_window("splash")) return;
    if (auto closed = shell.close_window("splash"); !closed)
      log::warn(kTarget, "failed to close the splash window", {{"error", closed.error()}});
  }).detach();
}

Result<void, std::string> reload_main_window(BootState& state, ShellHost& shell) {
  // Reset comes before the reload so that the new page's reports land in a fresh tracker; it
  // stands even if the reload fails.
  state.reset();
  if (!shell.has_window("main")) return fail(std::string("the main window is missing"));
  if (auto reloaded = shell.reload_window("main"); !reloaded)
    return fail("failed to reload the main window: " + reloaded.error());
  return {};
}

void watchdog(BootState& state, ShellHost& shell) {
  WatchdogClock clock(WatchdogClock::Clock::now());
  while (true) {
    std::this_thread::sleep_for(kWatchdogPoll);
    switch (clock.poll(state, WatchdogClock::Clock::now())) {
      case WatchdogClock::Action::keep_polling: continue;
      case WatchdogClock::Action::end: return;
      case WatchdogClock::Action::hand_over:
        log::warn(kTarget, "the splash did not hand over in time; showing the main window");
        hand_over(state, shell);
        return;
    }
  }
}

}  // namespace vornelic::app::boot
