#pragma once
// A fresh folder under the system temp dir, removed with everything in it.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vornelic::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_text(const std::filesystem::path& path, std::string_view text);
std::string read_text(const std::filesystem::path& path);

// Runs a program (argv, no shell): its exit status (-1 when it did not exit
// normally) and standard output.
struct ProgramRun {
  int status = -1;
  std::string out;
};
ProgramRun run_program(const std::vector<std::string>& argv);

// run_program's output; fails the test when the program exits non-zero.
std::string run_capture(const std::vector<std::string>& argv);

// Sets an environment variable for the scope, restoring the old value after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);  // value null: unset
  ~ScopedEnv();

 private:
  std::string name_;
  std::string old_;
  bool had_;
};

}  // namespace vornelic::testing
