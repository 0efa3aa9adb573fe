#pragma once
// Reading the texts the page posts to the two bridge handlers. The page is
// outside input: the text is read by the strict reader, whose nesting limit
// keeps a deeply nested message from reaching any recursive code (copies,
// comparisons, printing) that would run out of stack.
#include <string>
#include <string_view>

#include "app/ipc.h"
#include "core/util/result.h"

namespace vornelic::app::bridge {

inline constexpr std::string_view kNotBridgeForm = "the call is not in the bridge's form";

// {"cmd": <name>, "args"?: <value>}; absent args are an empty object.
struct CommandMessage {
  std::string command;
  Json args;
};

// {"fn": <name>, "options"?: <value>}; absent options are null.
struct ShellMessage {
  std::string function;
  Json options;
};

// Errors: kNotBridgeForm, followed by the reader's cause when the text is not
// JSON it accepts (too deep, malformed, duplicate keys).
[[nodiscard]] Result<CommandMessage, std::string> read_command_message(std::string_view text);
[[nodiscard]] Result<ShellMessage, std::string> read_shell_message(std::string_view text);

}  // namespace vornelic::app::bridge
