// The commands the dispatcher carries itself: theme, job cancellation and
// library settings.
#include <fmt/format.h>

#include "app/commands/commands.h"

namespace vornelic::app::commands {
namespace {
// Indexed by the position found in kThemeNames, so the two orders have to match; index 1 gives
// Dark.
constexpr std::string_view kThemeTitles[] = {"Light", "Dark", "System"};
}  // namespace

CommandResult app_theme_get(CommandCall& call) {
  return Json(std::string(to_string(call.state().config_snapshot().theme_mode)));
}

CommandResult app_theme_remember(CommandCall& call) {
  auto index = VORNELIC_TRY(call.args.enumeration("mode", kThemeNames));
  // The cast relies on ThemeMode's values counting from 0 in the order of kThemeNames.
  auto mode = static_cast<ThemeMode>(index);
  if (auto stored = call.state().remember_theme(mode); !stored)
    return fail(text_error(
        fmt::format("failed to remember the {} theme for the splash: {}", kThemeTitles[index], stored.error())));
  return Json(nullptr);
}

CommandResult job_cancel(CommandCall& call) {
  auto kind = VORNELIC_TRY(call.args.enumeration("kind", kJobKindNames));
  // Cancelling comes before runId is read, so a runId that cannot be read fails the call after the
  // passes have been told to stop.
  call.state().passes().cancel(static_cast<JobKind>(kind));
  if (static_cast<JobKind>(kind) == JobKind::import) {
    // An import's panel names its run; without one every import run stops.
    auto run = VORNELIC_TRY(call.args.opt_string("runId"));
    call.state().cancel_import_runs(run);
  }
  return Json(nullptr);
}

CommandResult library_settings_get(CommandCall& call) {
  auto key = VORNELIC_TRY(call.args.string("key"));
  auto library = VORNELIC_TRY(call.state().open_library());
  // A key with no stored value answers null instead of an error.
  if (auto value = library->settings.get(key)) return *value;
  return Json(nullptr);
}

}  // namespace vornelic::app::commands
