// The photo editor's commands: an asset's edit stack read, replaced and
// reverted; the preview's source pixels; save as copy.
#include "core/editor/edit_stack.h"
#include "core/library/library.h"
#include "core/query/edit_stack.h"
#include "core/util/unix_time.h"
#include "app/commands/commands.h"

namespace vornelic::app::commands {
namespace {

constexpr std::string_view kEditorTarget = "vornelic_app_lib::commands::editor";

namespace stacks = query::edit_stack;

// TODO(editor core): EditStack::from_args once it lands; the op-log reader
// meanwhile (it also takes a variant index as the tag).
Result<editor::EditStack, std::string> stack_from_args(const Json& value) { return editor::EditStack::from_content(value); }

// The `stack` argument, already checked by its row's reader.
Result<editor::EditStack, Json> read_stack(CommandCall& call) {
  auto value = VORNELIC_TRY(call.args.record("stack", check_edit_stack));
  auto stack = stack_from_args(value);
  if (!stack) return fail(text_error(call.args.invalid("stack", stack.error())));
  return std::move(*stack);
}

}  // namespace

Result<void, std::string> check_edit_stack(const Json& value) {
  auto stack = stack_from_args(value);
  if (!stack) return fail(std::move(stack).error());
  return {};
}

CommandResult editor_get_stack(CommandCall& call) {
  auto id = VORNELIC_TRY(call.args.uuid("id"));
  auto library = VORNELIC_TRY(call.state().open_library());
  auto stored = VORNELIC_TRY(as_reply(stacks::load_edit_stack(*library->pool, id)));
  // The writer's text again, so the reply is normalised whatever the row holds.
  auto reply = json::parse_strict(stored.value_or(editor::EditStack{}).to_json());
  if (!reply) return fail(text_error(reply.error().display()));
  return std::move(*reply);
}

CommandResult editor_set_stack(CommandCall& call) {
  auto id = VORNELIC_TRY(call.args.uuid("id"));
  auto stack = VORNELIC_TRY(read_stack(call));
  auto library = VORNELIC_TRY(call.state().open_library());
  return as_reply(stacks::store_edit_stack(*library, id, stack, util::now_unix_ms()));
}

CommandResult editor_revert(CommandCall& call) {
  auto id = VORNELIC_TRY(call.args.uuid("id"));
  auto library = VORNELIC_TRY(call.state().open_library());
  return as_reply(stacks::revert_edit_stack(*library, id, util::now_unix_ms(), kEditorTarget));
}

}  // namespace vornelic::app::commands
