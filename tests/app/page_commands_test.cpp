// The web interface's command map names only commands the dispatcher has: a name
// the page types wrong, or one renamed on this side, would otherwise show only as
// "unknown command" while the program runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "tests/support/temp_dir.h"

namespace vornelic::app {
namespace {

// The keys of `export interface Commands { … }`, one entry a line.
std::vector<std::string> page_command_names(const std::string& source) {
  std::vector<std::string> names;
  const auto begin = source.find("export interface Commands {");
  if (begin == std::string::npos) return names;
  const auto end = source.find("\n}", begin);
  const std::string body = source.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  static const std::regex entry(R"(\n  ([a-z0-9_]+): \{ args:)");
  for (std::sregex_iterator it(body.begin(), body.end(), entry), stop; it != stop; ++it) names.push_back((*it)[1]);
  return names;
}

TEST(PageCommands, EveryNameInTheInterfacesMapIsACommand) {
  const auto names =
      page_command_names(testing::read_text(std::filesystem::path(VORNELIC_SOURCE_DIR) / "frontend/src/lib/ipc/commands.ts"));
  // Missing means the map's form changed and this reading with it.
  ASSERT_NE(std::ranges::find(names, "library_status"), names.end());
  for (const auto& name : names) EXPECT_NE(find_command(name), nullptr) << name;
}

}  // namespace
}  // namespace vornelic::app
