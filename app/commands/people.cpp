// Faces and people.
#include "app/commands/commands.h"
#include "app/commands/common.h"

#include "app/args.h"

namespace vornelic::app::commands {
namespace {

constexpr std::string_view kFeature = "faces and people";

CommandResult by_string(CommandCall& call, std::string_view key) {
  [[maybe_unused]] auto id = VORNELIC_TRY(call.args.string(key));
  return needs_library(call, kFeature);
}

}  // namespace

CommandResult people_create_from_faces(CommandCall& call) {
  auto texts = VORNELIC_TRY(call.args.strings("faceIds"));
  [[maybe_unused]] auto name = VORNELIC_TRY(call.args.opt_string("name"));
  [[maybe_unused]] auto ids = VORNELIC_TRY(parse_uuid_list(texts));
  return needs_library(call, kFeature);
}

CommandResult people_delete(CommandCall& call) { return by_string(call, "id"); }

CommandResult people_face_crops_backfill(CommandCall& call) {
  [[maybe_unused]] auto on_event = VORNELIC_TRY(call.args.channel("onEvent"));
  return needs_library(call, kFeature);
}

CommandResult people_faces(CommandCall& call) { return by_string(call, "personId"); }
CommandResult people_get(CommandCall& call) { return by_string(call, "id"); }

CommandResult people_hide(CommandCall& call) {
  [[maybe_unused]] auto id = VORNELIC_TRY(call.args.string("id"));
  [[maybe_unused]] auto hidden = VORNELIC_TRY(call.args.boolean("hidden"));
  return needs_library(call, kFeature);
}

CommandResult people_list(CommandCall& call) {
  [[maybe_unused]] auto include_hidden = VORNELIC_TRY(call.args.boolean("includeHidden"));
  return needs_library(call, kFeature);
}

CommandResult people_merge(CommandCall& call) {
  [[maybe_unused]] auto src = VORNELIC_TRY(call.args.string("src"));
  [[maybe_unused]] auto dst = VORNELIC_TRY(call.args.string("dst"));
  return needs_library(call, kFeature);
}

CommandResult people_models_download(CommandCall& call) {
  [[maybe_unused]] auto on_event = VORNELIC_TRY(call.args.channel("onEvent"));
  return unavailable("the face model download");
}

CommandResult people_pending_count(CommandCall& call) { return needs_library(call, kFeature); }
CommandResult people_pipeline_info(CommandCall&) { return unavailable(kFeature); }
CommandResult people_processing_status(CommandCall& call) { return needs_library(call, kFeature); }

CommandResult people_reassign_faces(CommandCall& call) {
  auto texts = VORNELIC_TRY(call.args.strings("faceIds"));
  [[maybe_unused]] auto to = VORNELIC_TRY(call.args.string("toPersonId"));
  [[maybe_unused]] auto ids = VORNELIC_TRY(parse_uuid_list(texts));
  return needs_library(call, kFeature);
}

CommandResult people_rename(CommandCall& call) {
  [[maybe_unused]] auto id = VORNELIC_TRY(call.args.string("id"));
  [[maybe_unused]] auto name = VORNELIC_TRY(call.args.string("name"));
  return needs_library(call, kFeature);
}

CommandResult people_rescan(CommandCall& call) { return needs_library(call, kFeature); }
CommandResult people_rescan_full(CommandCall& call) { return needs_library(call, kFeature); }
CommandResult people_scan_run(CommandCall& call) { return needs_library(call, kFeature); }

CommandResult people_set_cover(CommandCall& call) {
  [[maybe_unused]] auto person = VORNELIC_TRY(call.args.string("personId"));
  [[maybe_unused]] auto face = VORNELIC_TRY(call.args.opt_string("faceId"));
  return needs_library(call, kFeature);
}

CommandResult people_ties(CommandCall& call) {
  [[maybe_unused]] auto include_hidden = VORNELIC_TRY(call.args.boolean("includeHidden"));
  return needs_library(call, kFeature);
}

}  // namespace vornelic::app::commands
