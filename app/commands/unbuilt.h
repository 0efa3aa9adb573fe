#pragma once
// Commands whose subsystem this build does not have yet. Each is a row of data in
// the command table: the feature it belongs to, whether it works on the open
// library, and the shape of its arguments. One checker reads the arguments in
// that order, with the same errors the real body will give, then answers "<feature>
// is not available in this build yet" (after "no library is currently open" for a
// library command) — never a fake success.
#include <span>
#include <string>
#include <string_view>

#include "app/dispatcher.h"

namespace vornelic::app::commands {

enum class ArgKind {
  boolean,
  string,
  opt_string,
  path,
  uuid,
  uuids,         // a list of UUIDs, each read as a UUID
  uuid_strings,  // a list of strings, parsed as UUIDs once every argument has been read
  strings,
  u8,
  u32,
  opt_u32,
  u64,
  i32,
  i64,
  opt_i64,
  channel,
  enumeration,   // one of `names`
  enumerations,  // a list of `names`
  record,        // checked by `check`
};

struct ArgShape {
  std::string_view key;
  ArgKind kind;
  std::span<const std::string_view> names = {};
  Result<void, std::string> (*check)(const Json&) = nullptr;
};

struct Unbuilt {
  std::string_view feature;
  bool needs_library;
  std::span<const ArgShape> args = {};
};

// Reads the arguments `shape` lists, in order, then refuses the call.
CommandResult check_unbuilt(CommandCall& call, const Unbuilt& shape);

// A record has its reader and an enumeration its names, and nothing else has either.
constexpr bool is_well_formed(const Unbuilt& shape) {
  for (const auto& arg : shape.args) {
    const bool enumerated = arg.kind == ArgKind::enumeration || arg.kind == ArgKind::enumerations;
    if ((arg.kind == ArgKind::record) != (arg.check != nullptr) || enumerated == arg.names.empty()) return false;
  }
  return true;
}

// The table's handler for a command without its subsystem.
template <const Unbuilt& shape>
CommandResult unbuilt(CommandCall& call) {
#ifndef VORNELIC_SANITIZER_BUILD  // there GCC cannot fold a function's address against null
  static_assert(is_well_formed(shape), "a record argument needs its reader, an enumeration its names");
#endif
  return check_unbuilt(call, shape);
}

// Readers of records whose subsystems are not built: until they land, a value of
// another shape is refused with the reader's wording.
Result<void, std::string> check_edit_stack(const Json& value);

}  // namespace vornelic::app::commands
