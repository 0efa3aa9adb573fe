/*
 * Turns a posted text into a command or shell message. Both readers go through read_object, which
 * parses strictly and insists on an object with a string name member; take_member then moves the
 * optional payload out of the parsed tree instead of copying it.
 */
#include "app/bridge_message.h"

namespace vornelic::app::bridge {
namespace {

// The message as an object with a string member `name`, or the error text.
Result<Json, std::string> read_object(std::string_view text, std::string_view name) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return fail(std::string(kNotBridgeForm) + ": " + parsed.error().display());
  if (!parsed->is_object()) return fail(std::string(kNotBridgeForm));
  auto it = parsed->find(name);
  if (it == parsed->end() || !it->is_string()) return fail(std::string(kNotBridgeForm));
  return std::move(parsed).value();
}

// The fallback stands in for an absent key only: a message with "args": null yields null args, not
// the empty object.
Json take_member(Json& message, std::string_view name, Json fallback) {
  auto it = message.find(name);
  if (it == message.end()) return fallback;
  return std::move(*it);
}

}  // namespace

Result<CommandMessage, std::string> read_command_message(std::string_view text) {
  Json message = VORNELIC_TRY(read_object(text, "cmd"));
  CommandMessage out;
  out.command = message["cmd"].get<std::string>();
  out.args = take_member(message, "args", Json::object());
  return out;
}

Result<ShellMessage, std::string> read_shell_message(std::string_view text) {
  Json message = VORNELIC_TRY(read_object(text, "fn"));
  ShellMessage out;
  out.function = message["fn"].get<std::string>();
  out.options = take_member(message, "options", Json());
  return out;
}

}  // namespace vornelic::app::bridge
