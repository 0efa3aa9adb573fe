/*
 * Reports the pause state as JSON and lets a background pass wait for its turn, trying the lock at
 * intervals so that a cancellation is noticed while waiting.
 */
#include "app/background.h"

#include <limits>

namespace vornelic::app::background {
namespace {
constexpr auto kCancelPoll = std::chrono::milliseconds(250);
constexpr auto kTurnPoll = std::chrono::milliseconds(10);
}  // namespace

Json status(const PauseRemaining& pause) {
  Json out = Json::object();
  if (const auto* left = std::get_if<PausedFor>(&pause)) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left->remaining).count();
    out["paused"] = true;
    // Clamped because a negative count would turn into a huge unsigned number.
    out["resumes_in_ms"] = static_cast<std::uint64_t>(ms < 0 ? 0 : ms);
  } else {
    out["paused"] = std::holds_alternative<PausedWhileBusy>(pause);
    out["resumes_in_ms"] = nullptr;
  }
  return out;
}

runtime::Task<std::optional<Turn>> wait_until_resumed(LibraryState& state, CancelFlag cancel) {
  if (!state.yield_gate()) co_return Turn{};
  auto next_cancel_check = std::chrono::steady_clock::now();
  while (true) {
    // Due at once on the first round, so a job already cancelled never takes the turn.
    if (std::chrono::steady_clock::now() >= next_cancel_check) {
      if (cancel->load()) co_return std::nullopt;
      next_cancel_check += kCancelPoll;
    }
    // The guard adopts the lock just taken and carries it to the caller.
    if (state.background_turn().try_lock_raw()) co_return Turn{state.background_turn().adopt()};
    co_await runtime::sleep_for(kTurnPoll);
  }
}

}  // namespace vornelic::app::background
