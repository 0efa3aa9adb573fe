#pragma once
// A minimal W3C WebDriver client for WebKitWebDriver: starts the driver on a
// free local port, opens a session that launches our program with its
// automation flag, runs scripts in the page and takes screenshots.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vornelic::testing {

// The program's output (and its web processes') goes to a file of the driver's,
// printed when the test fails; VORNELIC_E2E_OUTPUT=1 lets it through as it
// comes. A step that fails or is slow says so on stderr with its script.
class WebDriver {
 public:
  // Nothing when WebKitWebDriver cannot be found or does not answer.
  static std::optional<WebDriver> start();
  WebDriver(WebDriver&&) noexcept;
  ~WebDriver();

  // Opens a session running `binary` with `args`; false on failure (see error()).
  // The cache folder XDG_CACHE_HOME names is made first, as a desktop has it.
  bool new_session(const std::filesystem::path& binary, const std::vector<std::string>& args);
  void delete_session();

  // The script's return value (a function body, as WebDriver defines it).
  nlohmann::json execute(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
  // An asynchronous script: its last argument is the callback to call.
  nlohmann::json execute_async(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
  // Asks the program to end (boot_quit), waiting at most 2 s for its answer.
  void quit_program();
  // PNG bytes of the current browsing context.
  std::string screenshot();
  const std::string& error() const { return error_; }

  // The tail of the program's log, as a failed test shows it.
  void print_program_output() const;

 private:
  WebDriver(int pid, int port);
  // `step` names the request in what is printed when it fails or is slow.
  nlohmann::json request(const std::string& method, const std::string& path, const nlohmann::json* body,
                         long* status = nullptr, const std::string& step = {});
  // Prints `line`, or counts it when it repeats the last one printed (same `key`).
  void report(const std::string& key, const std::string& line);
  int pid_ = -1;
  int port_ = 0;
  std::string session_;
  std::string error_;
  std::unique_ptr<TempDir> files_;
  std::string last_report_;
  int repeats_ = 0;
  // While set, a request in flight is abandoned once it holds.
  std::function<bool()> give_up_;
};


std::string base64_decode(const std::string& text);
// `s` as one word for /bin/sh.
std::string shell_quoted(const std::string& s);
// True when WebKitWebDriver is on the PATH.
bool driver_available();

}  // namespace vornelic::testing
