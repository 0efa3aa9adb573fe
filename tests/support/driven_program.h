#pragma once
// The real program as a user meets it, started by WebKitWebDriver through a
// small wrapper script that records its process id and exit status, so a test
// can drive its page, signal it and see how it ended.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/webdriver.h"

namespace vornelic::testing {

struct ProgramLaunch {
  std::filesystem::path binary;
  // The wrapper, pid and exit-status files go here (one folder per start).
  std::filesystem::path run_dir;
  // Screenshots are written here as <name>.png.
  std::filesystem::path shots_dir;
  // Put before the program on its command line (e.g. a privilege change).
  std::vector<std::string> prefix;
};

class DrivenProgram {
 public:
  explicit DrivenProgram(ProgramLaunch launch);
  ~DrivenProgram();
  DrivenProgram(const DrivenProgram&) = delete;
  DrivenProgram& operator=(const DrivenProgram&) = delete;

  bool started() const { return driver_ && started_; }
  std::string error() const;

  nlohmann::json js(const std::string& body);
  // A script that ends by calling its last argument with the answer; `args`
  // come before it.
  nlohmann::json js_async(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
  bool until(const std::string& condition, std::chrono::seconds limit = std::chrono::seconds(30));
  bool present(const std::string& selector, std::chrono::seconds limit = std::chrono::seconds(30));
  // A command through the page's bridge: {ok, value} or {ok: false, error}.
  nlohmann::json invoke(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());
  void click(const std::string& selector);
  // Types into a field the way the page sees typing: value, then an input event.
  void type(const std::string& selector, const std::string& text);
  void choose(const std::string& selector, const std::string& value);
  // A screenshot of the page once it is visible.
  void shot(const std::string& name);
  // A screenshot of the whole screen (the splash is no part of the session).
  void screen_shot(const std::string& name);
  // The boot report as the splash receives it. Subscribing takes the splash's
  // channel away: call it after what the splash shows was looked at.
  nlohmann::json boot_report();
  // boot_quit, the end of the session, and the program's own end.
  void quit();
  // Ends the session as a driver does when a test is over, without boot_quit.
  void end_session();

  // The program's process id, once the wrapper has written it.
  std::optional<int> pid() const;
  // Its exit status when it has ended within `limit`.
  std::optional<int> wait_exit(std::chrono::seconds limit) const;

 private:
  ProgramLaunch launch_;
  std::optional<WebDriver> driver_;
  bool started_ = false;
};

}  // namespace vornelic::testing
