#pragma once
// The desktop shell: GTK windows "splash" and "main", each with a web view that
// serves the embedded interface through our own scheme and talks to the
// dispatcher through a script message handler with reply.
#include <functional>
#include <memory>
#include <string>

#include "app/dispatcher.h"
#include "app/shell_host.h"

namespace vornelic::app::shell {

struct ShellOptions {
  bool automation = false;
  // Where WebKit keeps the pages' local storage; none: nothing is kept.
  std::optional<std::filesystem::path> web_data_dir;
  std::optional<std::filesystem::path> web_cache_dir;
  std::string content_security_policy;
};

class GtkShell final : public ShellHost {
 public:
  explicit GtkShell(ShellOptions options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Registers the schemes and builds both windows (main hidden). Main thread.
  void build(Services& services);
  // Runs the GTK loop until exit(); returns the exit code.
  int run();

  bool has_window(std::string_view label) override;
  Result<void, std::string> show_window(std::string_view label) override;
  Result<void, std::string> focus_window(std::string_view label) override;
  Result<void, std::string> close_window(std::string_view label) override;
  Result<void, std::string> reload_window(std::string_view label) override;
  Result<void, std::string> emit(std::string_view event, const Json& payload) override;
  Result<std::filesystem::path, std::string> resource_dir() override;
  Result<void, std::string> write_clipboard_text(const std::string& text) override;
  void write_clipboard_image(util::RgbaImage image, ClipboardDone done) override;
  void exit(int code) override;
  // Brings the program forward: the main window once shown, else the splash.
  void present_front();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vornelic::app::shell
