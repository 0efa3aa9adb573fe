#pragma once
// What every command body shares. Each body (app/commands/<family>.cpp) decodes
// its arguments in the order of its row in the command table, calls one core
// function and encodes the reply; the table (app/command_table.cpp) declares
// the bodies and describes their arguments.
#include <concepts>
#include <string>
#include <type_traits>

#include "app/dispatcher.h"

namespace vornelic::app::commands {

// The names of the enumerations the bodies read; the table's rows list them too.
inline constexpr std::string_view kThemeNames[] = {"light", "dark", "system"};
inline constexpr std::string_view kPerformanceModes[] = {"auto", "light", "full"};
inline constexpr std::string_view kGranularities[] = {"year", "month", "day"};
inline constexpr std::string_view kAdoptModes[] = {"index_in_place", "reorganize"};
// Text recognition packs in their order (model_catalogue::OcrPack).
inline constexpr std::string_view kOcrPackNames[] = {"latin", "cjk", "cyrillic"};

// The reader of boot_report's `report` (app/commands/boot.cpp).
Result<void, std::string> check_step_report(const Json& value);
// The reader of an album's `name` (app/commands/albums.cpp): within the bound
// every device holds album names to.
Result<std::string, Json> album_name_arg(CommandCall& call);
// The reader of an edit stack argument, `stack` (app/commands/editor.cpp).
Result<void, std::string> check_edit_stack(const Json& value);

// The reply text of a component's error: its fixed display text, or the text
// itself for the components whose errors are texts.
template <typename E>
Json error_reply(const E& error) {
  if constexpr (requires { error.display(); }) {
    return text_error(std::string(error.display()));
  } else {
    static_assert(std::constructible_from<std::string, const E&>, "an error reply needs display() or a text");
    return text_error(std::string(error));
  }
}

// A core result as a body's: the value kept, the error turned into its reply
// text. For a result without a value, the reply null. Use it as
//   auto page = VORNELIC_TRY(as_reply(query::timeline::page(...)));
//   return as_reply(manual::update_album(...));
template <typename T, typename E>
auto as_reply(Result<T, E>&& result) {
  if constexpr (std::is_void_v<T>) {
    if (!result) return CommandResult(fail(error_reply(result.error())));
    return CommandResult(Json(nullptr));
  } else {
    if (!result) return Result<T, Json>(fail(error_reply(result.error())));
    return Result<T, Json>(std::move(result).value());
  }
}

}  // namespace vornelic::app::commands
