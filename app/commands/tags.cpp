// Tags, text recognition, subject cut-out and the clipboard.
#include "app/commands/commands.h"
#include "app/commands/common.h"

namespace vornelic::app::commands {
namespace {

constexpr std::string_view kOcr = "text recognition";
constexpr std::string_view kSubject = "subject cut-out";
constexpr std::string_view kTags = "automatic tags";
constexpr std::string_view kOcrPacks[] = {"latin", "cjk", "cyrillic"};

CommandResult by_id(CommandCall& call, std::string_view feature) {
  [[maybe_unused]] auto id = VORNELIC_TRY(call.args.uuid("id"));
  return needs_library(call, feature);
}

CommandResult scan(CommandCall& call, std::string_view feature) {
  [[maybe_unused]] auto on_event = VORNELIC_TRY(call.args.channel("onEvent"));
  [[maybe_unused]] auto since = VORNELIC_TRY(call.args.opt_i64("importedSinceUnixMs"));
  return needs_library(call, feature);
}

}  // namespace

CommandResult clipboard_write_text(CommandCall& call) {
  auto text = VORNELIC_TRY(call.args.string("text"));
  auto written = call.services.shell.write_clipboard_text(text);
  if (!written) return fail(text_error(written.error()));
  return Json(nullptr);
}

CommandResult ocr_asset_texts(CommandCall& call) { return by_id(call, kOcr); }

CommandResult ocr_models_download(CommandCall& call) {
  [[maybe_unused]] auto packs = VORNELIC_TRY(call.args.enumerations("packs", kOcrPacks));
  [[maybe_unused]] auto on_event = VORNELIC_TRY(call.args.channel("onEvent"));
  return unavailable("the text recognition model download");
}

CommandResult ocr_recognize_asset(CommandCall& call) { return by_id(call, kOcr); }
CommandResult ocr_scan_run(CommandCall& call) { return scan(call, kOcr); }
CommandResult ocr_status(CommandCall& call) { return needs_library(call, kOcr); }
CommandResult subject_cutout_copy(CommandCall& call) { return by_id(call, kSubject); }

CommandResult subject_cutout_export(CommandCall& call) {
  [[maybe_unused]] auto id = VORNELIC_TRY(call.args.uuid("id"));
  [[maybe_unused]] auto dest = VORNELIC_TRY(call.args.path("destDir"));
  return needs_library(call, kSubject);
}

CommandResult subject_detect(CommandCall& call) { return by_id(call, kSubject); }
CommandResult subject_mask(CommandCall& call) { return by_id(call, kSubject); }

CommandResult subject_models_download(CommandCall& call) {
  [[maybe_unused]] auto on_event = VORNELIC_TRY(call.args.channel("onEvent"));
  return unavailable("the subject model download");
}

CommandResult subject_models_status(CommandCall&) { return unavailable(kSubject); }

CommandResult tags_for_asset(CommandCall& call) {
  [[maybe_unused]] auto id = VORNELIC_TRY(call.args.uuid("id"));
  [[maybe_unused]] auto locale = VORNELIC_TRY(call.args.string("locale"));
  return needs_library(call, kTags);
}

CommandResult tags_library_list(CommandCall& call) {
  [[maybe_unused]] auto locale = VORNELIC_TRY(call.args.string("locale"));
  [[maybe_unused]] auto selected = VORNELIC_TRY(call.args.strings("selected"));
  return needs_library(call, kTags);
}

CommandResult tags_models_download(CommandCall& call) {
  [[maybe_unused]] auto on_event = VORNELIC_TRY(call.args.channel("onEvent"));
  return unavailable("the tag model download");
}

CommandResult tags_scan_run(CommandCall& call) { return scan(call, kTags); }
CommandResult tags_status(CommandCall& call) { return needs_library(call, kTags); }

}  // namespace vornelic::app::commands
