#pragma once
// What the command bodies may ask of the desktop shell: windows by label,
// broadcast events, the resource folder, ending the program. The GTK shell
// implements it; headless tests use a recording fake.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/ipc.h"
#include "core/util/result.h"
#include "core/util/rgba_image.h"

namespace vornelic::app {

class ShellHost {
 public:
  virtual ~ShellHost() = default;
  virtual bool has_window(std::string_view label) = 0;
  [[nodiscard]] virtual Result<void, std::string> show_window(std::string_view label) = 0;
  [[nodiscard]] virtual Result<void, std::string> focus_window(std::string_view label) = 0;
  [[nodiscard]] virtual Result<void, std::string> close_window(std::string_view label) = 0;
  [[nodiscard]] virtual Result<void, std::string> reload_window(std::string_view label) = 0;
  // Sends the event to every web view.
  [[nodiscard]] virtual Result<void, std::string> emit(std::string_view event, const Json& payload) = 0;
  [[nodiscard]] virtual Result<std::filesystem::path, std::string> resource_dir() = 0;
  // Puts the text on the desktop clipboard (done on the main thread).
  [[nodiscard]] virtual Result<void, std::string> write_clipboard_text(const std::string& text) = 0;
  // Puts the image on the desktop clipboard (offered as PNG among other forms) on
  // the main thread and then calls `done` there with the outcome; the caller never
  // waits for the main loop. A job the loop drops unrun answers "receiving on a
  // closed channel".
  using ClipboardDone = std::function<void(Result<void, std::string>)>;
  virtual void write_clipboard_image(util::RgbaImage image, ClipboardDone done) = 0;
  // Asks the event loop to end with the code; shut-down then runs as usual.
  virtual void exit(int code) = 0;
};

}  // namespace vornelic::app
