#include "tests/support/image_fixtures.h"

#include <gtest/gtest.h>

namespace vornelic::testing {

std::string make_with_tool(const TempDir& dir, std::string_view out_name, const std::vector<std::string>& argv) {
  run_capture(argv);
  return read_text(dir / out_name);
}

std::string convert_to(const TempDir& dir, std::string_view out_name, std::vector<std::string> args) {
  std::string name(out_name), prefix;
  if (auto colon = name.find(':'); colon != std::string::npos) {
    prefix = name.substr(0, colon + 1);
    name = name.substr(colon + 1);
  }
  args.insert(args.begin(), "convert");
  args.push_back(prefix + (dir / name).string());
  return make_with_tool(dir, name, args);
}

std::string reference_png(const TempDir& dir) {
  return convert_to(dir, "base.png",
                    {"-size", "64x48", "xc:red", "-fill", "blue", "-draw", "rectangle 32,24 63,47", "-fill", "lime",
                     "-draw", "rectangle 0,0 15,11"});
}

std::string gradient_jpeg(const TempDir& dir, std::string_view name, int width, int height, int quality) {
  return convert_to(dir, name,
                    {"-size", std::to_string(width) + "x" + std::to_string(height), "gradient:red-blue", "-quality",
                     std::to_string(quality)});
}

}  // namespace vornelic::testing
