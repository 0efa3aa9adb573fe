// The page's command map (frontend/src/lib/ipc/commands.ts) against the command
// table, both ways: every command on each side, and for each the same argument
// names with kinds that agree. A name typed wrong, an argument the body reads
// under another key, or a number where the body wants a string would otherwise
// show only as a refused call while the program runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "tests/support/temp_dir.h"

namespace vornelic::app {
namespace {

// One argument as the page types it.
struct PageArg {
  std::string type;       // the TypeScript type, `| null` taken off
  bool optional = false;  // `key?:` or `| null`
};
using PageArgs = std::map<std::string, PageArg>;

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \n\t");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \n\t;");
  return std::string(s.substr(b, e - b + 1));
}

// Splits at `sep` outside brackets, braces, parentheses and angle brackets.
std::vector<std::string> split_top(std::string_view text, char sep) {
  std::vector<std::string> parts;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{' || c == '(' || c == '[' || c == '<') ++depth;
    else if (c == '}' || c == ')' || c == ']' || (c == '>' && i > 0 && text[i - 1] != '=')) --depth;
    else if (c == sep && depth == 0) {
      parts.push_back(trim(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  parts.push_back(trim(text.substr(start)));
  std::erase_if(parts, [](const std::string& p) { return p.empty(); });
  return parts;
}

std::string strip_comments(const std::string& source) {
  static const std::regex block(R"(/\*[\s\S]*?\*/)");
  static const std::regex line(R"(//[^\n]*)");
  return std::regex_replace(std::regex_replace(source, block, ""), line, "");
}

// The members of one object type `{ a: T; b?: U }`.
PageArgs object_members(const std::string& object) {
  PageArgs members;
  const std::string body = trim(object.substr(1, object.size() - 2));
  for (const auto& member : split_top(body, ';')) {
    const auto colon = member.find(':');
    std::string key = trim(member.substr(0, colon));
    PageArg arg{trim(member.substr(colon + 1))};
    if (key.ends_with('?')) {
      key.pop_back();
      arg.optional = true;
    }
    auto alternatives = split_top(arg.type, '|');
    if (std::erase(alternatives, "null") > 0) {
      arg.optional = true;
      std::string rest;
      for (const auto& a : alternatives) rest += (rest.empty() ? "" : " | ") + a;
      arg.type = rest;
    }
    members[key] = arg;
  }
  return members;
}

// The arguments of `args: …`: NoArgs, one object, or a union of objects (whose
// keys are merged; a key missing from some member is optional, and literal
// kinds are united).
PageArgs page_args(const std::string& type) {
  PageArgs merged;
  if (type == "NoArgs") return merged;
  const auto objects = split_top(type, '|');
  std::map<std::string, int> seen;
  for (const auto& object : objects) {
    for (auto& [key, arg] : object_members(object)) {
      ++seen[key];
      auto [it, fresh] = merged.try_emplace(key, arg);
      if (!fresh && it->second.type != arg.type) it->second.type += " | " + arg.type;
      if (!fresh) it->second.optional = it->second.optional || arg.optional;
    }
  }
  for (auto& [key, arg] : merged)
    if (seen[key] < static_cast<int>(objects.size())) arg.optional = true;
  return merged;
}

// name -> arguments, from `export interface Commands { … }`.
std::map<std::string, PageArgs> page_commands(const std::string& source) {
  std::map<std::string, PageArgs> out;
  const std::string text = strip_comments(source);
  const auto begin = text.find("export interface Commands {");
  if (begin == std::string::npos) return out;
  const auto open = text.find('{', begin);
  int depth = 0;
  std::size_t close = open;
  for (; close < text.size(); ++close) {
    if (text[close] == '{') ++depth;
    if (text[close] == '}' && --depth == 0) break;
  }
  for (const auto& entry : split_top(text.substr(open + 1, close - open - 1), ';')) {
    const auto colon = entry.find(':');
    const std::string name = trim(entry.substr(0, colon));
    const std::string body = trim(entry.substr(colon + 1));
    for (const auto& field : split_top(body.substr(1, body.size() - 2), ';')) {
      if (!field.starts_with("args")) continue;
      out[name] = page_args(trim(field.substr(field.find(':') + 1)));
    }
  }
  return out;
}

// The string literals of a union such as `'a' | 'b'`; none when any
// alternative is not a literal.
std::optional<std::set<std::string>> literals(const std::string& type) {
  std::set<std::string> names;
  for (const auto& alternative : split_top(type, '|')) {
    if (alternative.size() < 2 || alternative.front() != '\'' || alternative.back() != '\'') return std::nullopt;
    names.insert(alternative.substr(1, alternative.size() - 2));
  }
  return names;
}

bool is_named_type(const std::string& type) {
  static const std::regex named(R"([A-Z]\w*(<.*>)?)");
  return std::regex_match(type, named);
}

// Why the page's type does not fit the row's kind; empty when it does.
std::string mismatch(const ArgShape& shape, const PageArg& arg) {
  const bool optional = shape.kind == ArgKind::opt_string || shape.kind == ArgKind::opt_path ||
                        shape.kind == ArgKind::opt_u32 || shape.kind == ArgKind::opt_i64;
  if (optional != arg.optional) return optional ? "the body takes it as optional" : "the body requires it";
  // An enumeration: a union of the body's names, or a type named elsewhere.
  auto names_fit = [&](const std::string& type) -> std::string {
    if (is_named_type(type)) return "";
    auto page_names = literals(type);
    if (!page_names) return "expected a union of string literals, found " + type;
    for (const auto& name : *page_names)
      if (std::ranges::find(shape.names, name) == shape.names.end()) return "the body has no variant '" + name + "'";
    return "";
  };
  auto want = [&](std::string_view expected) -> std::string {
    return arg.type == expected ? "" : "expected " + std::string(expected) + ", found " + arg.type;
  };
  switch (shape.kind) {
    case ArgKind::boolean: return want("boolean");
    case ArgKind::string:
    case ArgKind::opt_string:
    case ArgKind::path:
    case ArgKind::opt_path:
    case ArgKind::uuid: return want("string");
    case ArgKind::uuids:
    case ArgKind::uuid_strings:
    case ArgKind::strings: return want("string[]");
    case ArgKind::u8:
    case ArgKind::u32:
    case ArgKind::opt_u32:
    case ArgKind::u64:
    case ArgKind::i32:
    case ArgKind::i64:
    case ArgKind::opt_i64: return want("number");
    case ArgKind::channel: return arg.type.starts_with("Channel<") ? "" : "expected a Channel, found " + arg.type;
    case ArgKind::enumeration: return names_fit(arg.type);
    case ArgKind::enumerations: {
      std::string element = arg.type;
      if (!element.ends_with("[]")) return "expected a list of variants, found " + arg.type;
      element.resize(element.size() - 2);
      if (element.starts_with('(') && element.ends_with(')')) element = element.substr(1, element.size() - 2);
      return names_fit(element);
    }
    case ArgKind::record:
    case ArgKind::value: {
      static const std::set<std::string> plain = {"boolean", "string", "number", "string[]", "null"};
      if (plain.contains(arg.type) || literals(arg.type)) return "expected a structured value, found " + arg.type;
      return "";
    }
  }
  return "unknown kind";
}

std::map<std::string, PageArgs> read_page_map() {
  return page_commands(
      testing::read_text(std::filesystem::path(VORNELIC_SOURCE_DIR) / "frontend/src/lib/ipc/commands.ts"));
}

TEST(PageCommands, ThePagesMapAndTheTableNameTheSameCommands) {
  const auto page = read_page_map();
  // Missing means the map's form changed and this reading with it.
  ASSERT_TRUE(page.contains("library_status"));
  ASSERT_TRUE(page.contains("job_cancel"));
  for (const auto& [name, args] : page) EXPECT_NE(find_command(name), nullptr) << name << " is no command";
  for (const auto& entry : command_table()) {
    EXPECT_EQ(find_command(entry.name), &entry) << entry.name;
    EXPECT_TRUE(page.contains(std::string(entry.name))) << entry.name << " is missing from the page's map";
  }
}

TEST(PageCommands, EachCommandTakesTheArgumentsItsRowDescribes) {
  const auto page = read_page_map();
  for (const auto& entry : command_table()) {
    auto found = page.find(std::string(entry.name));
    if (found == page.end()) continue;  // reported by the test above
    const PageArgs& args = found->second;
    for (const auto& shape : entry.args) {
      auto arg = args.find(std::string(shape.key));
      if (arg == args.end()) {
        ADD_FAILURE() << entry.name << ": the page does not send `" << shape.key << "`";
        continue;
      }
      const std::string why = mismatch(shape, arg->second);
      EXPECT_EQ(why, "") << entry.name << " `" << shape.key << "`";
    }
    for (const auto& [key, arg] : args)
      EXPECT_TRUE(std::ranges::any_of(entry.args, [&](const ArgShape& s) { return s.key == key; }))
          << entry.name << ": the body does not read `" << key << "`";
  }
}

// The reading itself, on a map of every form the page uses.
TEST(PageCommands, TheMapIsReadAsThePageWritesIt) {
  const std::string source = R"(
export interface Commands {
  /** A comment { with braces }. */
  a_cmd: { args: NoArgs; reply: null };
  b_cmd: {
    args: { id: string; cursor: string | null; limit?: number; onEvent: Channel<{ kind: 'x' }> };
    reply: AssetPage & { extra: Record<string, number> };
  };
  // a line comment
  c_cmd: { args: { kind: 'import'; runId?: string } | { kind: 'sync' }; reply: null };
  d_cmd: { args: { packs: ('latin' | 'cjk')[]; rule: SmartRule }; reply: never };
}
)";
  const auto page = page_commands(source);
  ASSERT_EQ(page.size(), 4u);
  EXPECT_TRUE(page.at("a_cmd").empty());
  const auto& b = page.at("b_cmd");
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b.at("id").type, "string");
  EXPECT_FALSE(b.at("id").optional);
  EXPECT_EQ(b.at("cursor").type, "string");
  EXPECT_TRUE(b.at("cursor").optional);
  EXPECT_TRUE(b.at("limit").optional);
  EXPECT_EQ(b.at("onEvent").type, "Channel<{ kind: 'x' }>");
  const auto& c = page.at("c_cmd");
  EXPECT_EQ(c.at("kind").type, "'import' | 'sync'");
  EXPECT_FALSE(c.at("kind").optional);
  EXPECT_TRUE(c.at("runId").optional);
  EXPECT_EQ(page.at("d_cmd").at("packs").type, "('latin' | 'cjk')[]");

  constexpr std::string_view kKinds[] = {"import", "sync"};
  EXPECT_EQ(mismatch({"kind", ArgKind::enumeration, kKinds}, c.at("kind")), "");
  EXPECT_EQ(mismatch({"kind", ArgKind::enumeration, std::span(kKinds).first(1)}, c.at("kind")),
            "the body has no variant 'sync'");
  EXPECT_EQ(mismatch({"id", ArgKind::u32}, b.at("id")), "expected number, found string");
  EXPECT_EQ(mismatch({"id", ArgKind::opt_string}, b.at("id")), "the body takes it as optional");
  EXPECT_EQ(mismatch({"cursor", ArgKind::string}, b.at("cursor")), "the body requires it");
  EXPECT_EQ(mismatch({"rule", ArgKind::value}, page.at("d_cmd").at("rule")), "");
  EXPECT_EQ(mismatch({"id", ArgKind::value}, b.at("id")), "expected a structured value, found string");
}

}  // namespace
}  // namespace vornelic::app
