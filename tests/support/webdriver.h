#pragma once
// A minimal W3C WebDriver client for WebKitWebDriver: starts the driver on a
// free local port, opens a session that launches our program with its
// automation flag, runs scripts in the page and takes screenshots.
#include <chrono>
#include <thread>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/wait.h"

namespace vornelic::testing {

class WebDriver {
 public:
  // Nothing when WebKitWebDriver cannot be found or does not answer.
  static std::optional<WebDriver> start();
  WebDriver(WebDriver&&) noexcept;
  ~WebDriver();

  // Opens a session running `binary` with `args`; false on failure (see error()).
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

 private:
  WebDriver(int pid, int port) : pid_(pid), port_(port) {}
  nlohmann::json request(const std::string& method, const std::string& path, const nlohmann::json* body,
                         long* status = nullptr);
  int pid_ = -1;
  int port_ = 0;
  std::string session_;
  std::string error_;
};


std::string base64_decode(const std::string& text);
// True when WebKitWebDriver is on the PATH.
bool driver_available();

}  // namespace vornelic::testing
