#pragma once
#include <chrono>
#include <thread>

namespace vornelic::testing {

// Waits until pred() holds or the time is up; true when it held.
template <typename Pred>
bool wait_until(std::chrono::steady_clock::duration limit, Pred pred) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace vornelic::testing
