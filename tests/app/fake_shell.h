/*
 * Stands in for the desktop and the page while commands run, keeping what they ask for in lists a
 * test can read afterwards. Show, focus and reload log a string such as "show main" through one
 * helper, while closing also takes the label out of the window set, so later lookups miss it. The
 * shell and the view each guard their lists with a mutex of their own, so a command may record
 * from another thread while a test takes a copy.
 */
#pragma once
// A desktop shell that records what the commands asked of it.
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/dispatcher.h"

namespace vornelic::app::testing {

class FakeShell final : public ShellHost {
 public:
  std::set<std::string, std::less<>> windows{"main", "splash"};
  std::vector<std::string> actions;
  std::vector<std::pair<std::string, Json>> events;
  std::vector<std::string> clipboard;
  // Stays -1 until a command calls exit.
  int exit_code = -1;
  bool fail_reload = false;

  std::vector<std::string> actions_copy() {
    std::lock_guard g(lock);
    return actions;
  }

  bool has_window(std::string_view label) override {
    std::lock_guard g(lock);
    return windows.contains(label);
  }
  Result<void, std::string> show_window(std::string_view label) override { return record("show " + std::string(label)); }
  Result<void, std::string> focus_window(std::string_view label) override { return record("focus " + std::string(label)); }
  Result<void, std::string> close_window(std::string_view label) override {
    std::lock_guard g(lock);
    windows.erase(std::string(label));
    actions.push_back("close " + std::string(label));
    return {};
  }
  Result<void, std::string> reload_window(std::string_view label) override {
    // Returns before record, so a failed reload leaves no entry in actions.
    if (fail_reload) return fail(std::string("the web view is gone"));
    return record("reload " + std::string(label));
  }
  Result<void, std::string> emit(std::string_view event, const Json& payload) override {
    std::lock_guard g(lock);
    events.emplace_back(std::string(event), payload);
    return {};
  }
  Result<std::filesystem::path, std::string> resource_dir() override { return std::filesystem::path("/nonexistent"); }
  Result<void, std::string> write_clipboard_text(const std::string& text) override {
    std::lock_guard g(lock);
    clipboard.push_back(text);
    return {};
  }
  // Images put on the clipboard, as width x height.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> images;
  void write_clipboard_image(util::RgbaImage image, ClipboardDone done) override {
    {
      std::lock_guard g(lock);
      images.emplace_back(image.width, image.height);
    }
    // Runs after the inner block has let the lock go, so a callback that uses the shell again does
    // not deadlock on the non-recursive mutex.
    done({});
  }
  void exit(int code) override { exit_code = code; }

 private:
  // Takes the lock itself, so a caller must not already hold it; close_window does, and therefore
  // appends to actions on its own.
  Result<void, std::string> record(std::string action) {
    std::lock_guard g(lock);
    actions.push_back(std::move(action));
    return {};
  }
  std::mutex lock;
};

// A web view that keeps every channel message.
class FakeView final : public WebViewPort {
 public:
  std::string_view label() const override { return "splash"; }
  Result<void, std::string> deliver(std::uint32_t id, const Json& message) override {
    std::lock_guard g(lock);
    messages.emplace_back(id, message);
    return {};
  }
  std::vector<std::pair<std::uint32_t, Json>> copy() {
    std::lock_guard g(lock);
    return messages;
  }

 private:
  std::mutex lock;
  std::vector<std::pair<std::uint32_t, Json>> messages;
};

}  // namespace vornelic::app::testing
