#pragma once
// Commands whose subsystem this build does not have yet. Each is a row of data in
// the command table: the feature it belongs to, whether it works on the open
// library, and (as every row) the shape of its arguments. One checker reads the
// arguments in that order, with the same errors the real body will give, then
// answers "<feature> is not available in this build yet" (after "no library is
// currently open" for a library command) — never a fake success.
#include <span>
#include <string>
#include <string_view>

#include "app/dispatcher.h"

namespace vornelic::app::commands {

struct Unbuilt {
  std::string_view feature;
  bool needs_library;
};

// Reads the arguments of the command's row, in order, then refuses the call.
CommandResult check_unbuilt(CommandCall& call, const Unbuilt& shape);

// The table's handler for a command without its subsystem.
template <const Unbuilt& shape>
CommandResult unbuilt(CommandCall& call) {
  return check_unbuilt(call, shape);
}

}  // namespace vornelic::app::commands
