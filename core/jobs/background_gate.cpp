/*
 * Makes a background pass wait for the gate's single permit, where the gate applies, and then for
 * a quiet interface. wait_until_resumed does the first step; pause_while_ui_busy adds the second
 * and keeps the guard through it.
 */
#include "core/jobs/background_gate.h"

namespace vornelic::jobs {

asio::awaitable<std::optional<GateGuard>> wait_until_resumed(BackgroundGate gate, CancelFlag cancel) {
  // An empty guard, not none: none means cancelled, and pause_while_ui_busy stops on it.
  if (!gate.applies()) co_return GateGuard();
  const std::shared_ptr<compute::Permits> lock = gate.lock();
  std::optional<compute::Permits::Permit> permit = co_await lock->acquire_unless(std::move(cancel), kPausePoll);
  if (!permit) co_return std::nullopt;
  co_return GateGuard(std::move(*permit));
}

asio::awaitable<std::optional<GateGuard>> pause_while_ui_busy(BackgroundGate gate,
                                                              ActivityTracker tracker, CancelFlag cancel) {
  std::optional<GateGuard> guard = co_await wait_until_resumed(std::move(gate), cancel);
  if (!guard) co_return std::nullopt;
  // Cancelled while paused: the guard is dropped here, freeing the gate.
  if (!co_await tracker.wait_while_paused(std::move(cancel))) co_return std::nullopt;
  co_return guard;
}

}  // namespace vornelic::jobs
