#pragma once
// One start of the real program as the end-to-end tests drive it.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/driven_program.h"
#include "tests/support/temp_dir.h"

namespace vornelic::testing {

// Screenshots of each step stay in the build folder for people to look at.
inline const std::filesystem::path kShots = std::filesystem::path(VORNELIC_BUILD_DIR) / "e2e-screenshots";

// A base of its own so that the folder exists before the program starts.
struct RunFolder {
  TempDir run;
};

// The program with its wrapper's files in a folder of its own; `prefix` goes
// before it on the command line (e.g. a privilege change).
class Program : private RunFolder, public DrivenProgram {
 public:
  explicit Program(std::vector<std::string> prefix = {})
      : DrivenProgram({VORNELIC_APP_BINARY, run.path(), kShots, std::move(prefix)}) {}
};

}  // namespace vornelic::testing
