#pragma once
// Program entry: crash handling, configuration, state, shell, event loop.

namespace vornelic::app {

// Never returns: ends the process with the event loop's exit status.
[[noreturn]] void run(int argc, char** argv);

}  // namespace vornelic::app
