#pragma once
// The gate an analysis pass asks between items whether it may go on.
#include <functional>

#include <asio/awaitable.hpp>

namespace vornelic::scan {

using ContinueGate = std::function<asio::awaitable<bool>()>;

// The default gate: yields true at once, never waits, never stops a pass.
inline asio::awaitable<bool> always_continue() { co_return true; }

}  // namespace vornelic::scan
