// What the built library shows the dynamic loader: exactly the six functions,
// only system libraries it may need, no SONAME, its own directory first and
// every symbol bound at load time.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace vornelic::testing {
namespace {

// Splits on newlines and drops them. A last line without a newline is kept, and empty text gives
// no lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(RawbridgeLinkage, ExportsExactlyTheSixFunctions) {
  std::set<std::string> exported;
  for (const auto& line : lines(run_capture({"nm", "-D", "--defined-only", VORNELIC_RAWBRIDGE_FILE}))) {
    std::istringstream fields(line);
    // nm prints a defined symbol as address, type and name. A line with fewer fields leaves name
    // empty and is skipped.
    std::string address, type, name;
    fields >> address >> type >> name;
    // The type letter is kept with the name, so a function that turned weak or became data fails
    // the comparison as well.
    if (!name.empty()) exported.insert(type + " " + name);
  }
  // Comparing whole sets catches both a missing function and an extra export.
  EXPECT_EQ(exported, (std::set<std::string>{
                          "T vornelic_rawbridge_abi_version",
                          "T vornelic_rawbridge_decode",
                          "T vornelic_rawbridge_dimensions",
                          "T vornelic_rawbridge_free_buffer",
                          "T vornelic_rawbridge_preview",
                          "T vornelic_rawbridge_set_thread_limit",
                      }));
}

TEST(RawbridgeLinkage, DynamicSectionHasOnlyWhatIsAllowed) {
  const std::set<std::string> allowed = {"libc.so.6", "libm.so.6", "libgcc_s.so.1",
                                         "ld-linux-x86-64.so.2"};
  std::set<std::string> needed;
  // Both start false, so an entry that is absent from the output fails the test just as a wrong
  // one does.
  bool runpath_origin = false, bind_now = false;
  for (const auto& line : lines(run_capture({"readelf", "-d", VORNELIC_RAWBRIDGE_FILE}))) {
    EXPECT_EQ(line.find("(SONAME)"), std::string::npos) << line;
    // A TEXTREL entry would mean the loader has to patch code pages at load time.
    EXPECT_EQ(line.find("(TEXTREL)"), std::string::npos) << line;
    if (line.find("(NEEDED)") != std::string::npos) {
      const auto open = line.find('['), close = line.find(']');
      // Takes the text between the brackets: "Shared library: [libc.so.6]" gives "libc.so.6".
      needed.insert(line.substr(open + 1, close - open - 1));
    }
    if (line.find("(RUNPATH)") != std::string::npos) {
      // Matching both brackets demands that $ORIGIN is the whole value; a second directory after
      // it would not match.
      runpath_origin = line.find("[$ORIGIN]") != std::string::npos;
    }
    // The closing parenthesis keeps this from matching the separate (FLAGS_1) entry.
    if (line.find("(FLAGS)") != std::string::npos && line.find("BIND_NOW") != std::string::npos) {
      bind_now = true;
    }
  }
  for (const auto& lib : needed) EXPECT_TRUE(allowed.contains(lib)) << lib;
  // Also guards against empty readelf output, for which the loop above would check nothing and
  // pass.
  EXPECT_TRUE(needed.contains("libc.so.6"));
  EXPECT_TRUE(runpath_origin);
  EXPECT_TRUE(bind_now);
}

}  // namespace
}  // namespace vornelic::testing
