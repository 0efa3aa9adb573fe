// Library settings and statistics.
#include "core/library/library.h"
#include "core/library/stats.h"
#include "core/oplog/journal.h"

#include "app/commands/commands.h"

namespace vornelic::app::commands {

CommandResult library_settings_set(CommandCall& call) {
  auto key = VORNELIC_TRY(call.args.string("key"));
  auto value = VORNELIC_TRY(call.args.value("value"));
  auto library = call.state().library();
  if (!library) return fail(text_error(std::string(kNoLibraryOpen)));
  auto set = library->settings.set(*library->pool, oplog::SettingOps({*library->clock, library->op_device}), key,
                                   std::move(value));
  if (!set) return fail(text_error(set.error().display()));
  return Json(nullptr);
}

CommandResult library_stats(CommandCall& call) {
  auto library = call.state().library();
  if (!library) return fail(text_error(std::string(kNoLibraryOpen)));
  auto totals = library::stats::asset_totals(*library->pool, library->manifest);
  if (!totals) return fail(text_error(totals.error().display()));
  return Json::parse(totals->to_json());
}

}  // namespace vornelic::app::commands
