/*
 * Checks how messages from the page are read into a command with arguments, or a shell function
 * with options. Both readers refuse malformed JSON, repeated keys and deep nesting with a worded
 * error that gives the position. Valid JSON of the wrong shape gets the bare sentence without one.
 */
#include "app/bridge_message.h"

#include <gtest/gtest.h>

namespace vornelic::app::bridge {
namespace {

// Leaves the brackets empty, so depth alone decides. The enclosing object takes one level itself:
// 127 arrays pass and 128 do not.
std::string nested_args(std::size_t depth) {
  return R"({"cmd":"library_status","args":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

TEST(BridgeMessage, CommandMessagesAreReadWithTheStrictReadersLimits) {
  struct Case {
    std::string text;
    std::string command;  // empty: refused with `error`
    std::string args;
    std::string error;
  };
  // Missing args become {}, while an explicit null stays null. The text before the first bracket
  // is 31 characters, so the 128th bracket is column 159. The 50,000 case fails at that same
  // column, since reading stops there.
  const Case cases[] = {
      {R"({"cmd":"people_get","args":{"id":"x"}})", "people_get", R"({"id":"x"})", ""},
      {R"({"cmd":"library_status"})", "library_status", "{}", ""},
      {R"({"cmd":"boot_quit","args":null})", "boot_quit", "null", ""},
      {nested_args(127), "library_status", std::string(127, '[') + std::string(127, ']'), ""},
      {nested_args(128), "", "", "the call is not in the bridge's form: recursion limit exceeded at line 1 column 159"},
      // The page's postMessage called with a hostile text directly.
      {nested_args(50'000), "", "",
       "the call is not in the bridge's form: recursion limit exceeded at line 1 column 159"},
      {R"({"cmd":"a","cmd":"b"})", "", "", "the call is not in the bridge's form: duplicate field `cmd` at line 1 column 12"},
      {"{nope", "", "", "the call is not in the bridge's form: key must be a string at line 1 column 2"},
      {"", "", "", "the call is not in the bridge's form: EOF while parsing a value at line 1 column 1"},
      {R"(["library_status"])", "", "", "the call is not in the bridge's form"},
      {R"({"cmd":7})", "", "", "the call is not in the bridge's form"},
      {R"({"args":{}})", "", "", "the call is not in the bridge's form"},
  };
  for (const auto& c : cases) {
    auto message = read_command_message(c.text);
    // Cut short because the deepest case runs to over 100,000 characters.
    const std::string shown = c.text.substr(0, 60);
    if (c.command.empty()) {
      ASSERT_FALSE(message) << shown;
      EXPECT_EQ(message.error(), c.error) << shown;
      continue;
    }
    ASSERT_TRUE(message) << shown << ": " << message.error();
    EXPECT_EQ(message->command, c.command);
    EXPECT_EQ(message->args.dump(), c.args);
  }
}

TEST(BridgeMessage, ShellMessagesTakeTheSameReader) {
  auto dialog = read_shell_message(R"({"fn":"dialog.open","options":{"directory":true}})");
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->function, "dialog.open");
  EXPECT_EQ(dialog->options.dump(), R"({"directory":true})");
  auto bare = read_shell_message(R"({"fn":"dialog.open"})");
  ASSERT_TRUE(bare);
  // Unlike args, missing options stay null and do not become an empty object.
  EXPECT_TRUE(bare->options.is_null());
  // The brackets are never closed, which does not matter: with 30 characters in front, reading
  // stops at the 128th bracket, column 158.
  auto deep = read_shell_message(R"({"fn":"dialog.open","options":)" + std::string(50'000, '[') + "}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "the call is not in the bridge's form: recursion limit exceeded at line 1 column 158");
  EXPECT_FALSE(read_shell_message(R"({"options":1})"));
}

}  // namespace
}  // namespace vornelic::app::bridge
