// The photo editor's commands: an asset's edit stack read, replaced and
// reverted; the preview's source pixels; save as copy.
#include "core/editor/edit_stack.h"
#include "core/editor/preview.h"
#include "core/import/save_copy.h"
#include "core/library/library.h"
#include "core/query/editor_source.h"
#include "core/query/edit_stack.h"
#include "core/util/unix_time.h"
#include "app/commands/commands.h"
#include "app/state.h"

namespace vornelic::app::commands {
namespace {

constexpr std::string_view kEditorTarget = "vornelic_app_lib::commands::editor";

namespace stacks = query::edit_stack;

// The `stack` argument, already checked by its row's reader.
Result<editor::EditStack, Json> read_stack(CommandCall& call) {
  auto value = VORNELIC_TRY(call.args.record("stack", check_edit_stack));
  auto stack = editor::EditStack::from_args(value);
  if (!stack) return fail(text_error(call.args.invalid("stack", stack.error())));
  return std::move(*stack);
}

}  // namespace

Result<void, std::string> check_edit_stack(const Json& value) {
  auto stack = editor::EditStack::from_args(value);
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

namespace vornelic::app::commands {

// Raw bytes, not JSON: width and height (little-endian u32), then the pixels.
CommandResult editor_source_rgba(CommandCall& call) {
  auto id = VORNELIC_TRY(call.args.uuid("id"));
  auto max_edge = VORNELIC_TRY(call.args.u32("maxEdge"));
  auto library = VORNELIC_TRY(call.state().open_library());
  auto pixels = VORNELIC_TRY(as_reply(query::editor_source::editor_source_rgba(*library, id.to_string(), max_edge)));
  const std::string body = editor::preview::reply_body(pixels);
  return Json::binary(std::vector<std::uint8_t>(body.begin(), body.end()));
}

CommandResult editor_save_copy(CommandCall& call) {
  auto id = VORNELIC_TRY(call.args.uuid("id"));
  auto stack = VORNELIC_TRY(read_stack(call));
  auto progress = VORNELIC_TRY(call.args.channel("onProgress"));
  // A cancel sent before this save began is not for it.
  const CancelFlag& cancelled = call.state().cancel_flag(JobKind::save_copy);
  cancelled->store(false, std::memory_order_release);
  auto library = VORNELIC_TRY(call.state().open_library());
  import::save_copy::Hooks hooks;
  hooks.stage = [&progress](bool importing) {
    (void)progress.send(Json{{"stage", importing ? "importing" : "rendering"}});
  };
  hooks.cancelled = &cancelled;
  auto saved = VORNELIC_TRY(as_reply(import::save_copy::save_copy(*library, id, stack, hooks)));
  if (!saved) return Json(nullptr);
  return Json{{"dest", saved->dest}, {"asset_id", saved->asset_id}};
}

}  // namespace vornelic::app::commands
