// The photo editor: edit stacks, save as copy, source pixels.
#include "app/commands/commands.h"
#include "app/commands/common.h"

namespace vornelic::app::commands {
namespace {

constexpr std::string_view kFeature = "the photo editor";

Result<void, std::string> check_edit_stack(const Json& v) { return check_object_record(v, "struct EditStack"); }

CommandResult by_id(CommandCall& call) {
  [[maybe_unused]] auto id = VORNELIC_TRY(call.args.uuid("id"));
  return needs_library(call, kFeature);
}

}  // namespace

CommandResult editor_get_stack(CommandCall& call) { return by_id(call); }
CommandResult editor_revert(CommandCall& call) { return by_id(call); }

CommandResult editor_save_copy(CommandCall& call) {
  [[maybe_unused]] auto id = VORNELIC_TRY(call.args.uuid("id"));
  [[maybe_unused]] auto stack = VORNELIC_TRY(call.args.record("stack", check_edit_stack));
  [[maybe_unused]] auto on_progress = VORNELIC_TRY(call.args.channel("onProgress"));
  return needs_library(call, kFeature);
}

CommandResult editor_set_stack(CommandCall& call) {
  [[maybe_unused]] auto id = VORNELIC_TRY(call.args.uuid("id"));
  [[maybe_unused]] auto stack = VORNELIC_TRY(call.args.record("stack", check_edit_stack));
  return needs_library(call, kFeature);
}

CommandResult editor_source_rgba(CommandCall& call) {
  [[maybe_unused]] auto id = VORNELIC_TRY(call.args.uuid("id"));
  [[maybe_unused]] auto max_edge = VORNELIC_TRY(call.args.u32("maxEdge"));
  return needs_library(call, kFeature);
}

}  // namespace vornelic::app::commands
