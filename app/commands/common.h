#pragma once
// Shared pieces of the command bodies.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/dispatcher.h"

namespace vornelic::app::commands {

// The reply of a command whose subsystem this build does not have yet. Never a
// fake success: the page shows the text.
inline CommandResult unavailable(std::string_view feature) {
  return fail(text_error(fmt::format("{} is not available in this build yet", feature)));
}

// Commands that work on the open library: "no library is currently open"
// first, as every library command answers, then the missing feature.
inline CommandResult needs_library(CommandCall& call, std::string_view feature) {
  if (!call.state().library()) return fail(text_error(std::string(kNoLibraryOpen)));
  return unavailable(feature);
}

// Shape checks for records whose readers live with their subsystems: until
// those land, a value of another shape is refused with the reader's wording.
Result<void, std::string> check_object_record(const Json& value, std::string_view what);

}  // namespace vornelic::app::commands
