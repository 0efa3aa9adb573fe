#pragma once
// An X display for code that opens windows: the caller's DISPLAY when it has
// one, else an Xvfb of its own (a free display number it picks itself) for as
// long as this object lives.
#include <sys/types.h>

#include <memory>
#include <string>

namespace vornelic::testing {

class OwnDisplay {
 public:
  // Null with `error` set when there is no display and Xvfb could not start.
  static std::unique_ptr<OwnDisplay> ensure(std::string& error, const std::string& screen = "1600x1000x24");
  ~OwnDisplay();
  OwnDisplay(const OwnDisplay&) = delete;
  OwnDisplay& operator=(const OwnDisplay&) = delete;

  // True when this object started the server (and sets DISPLAY for its life).
  bool own() const { return pid_ > 0; }

 private:
  OwnDisplay() = default;
  pid_t pid_ = -1;
};

}  // namespace vornelic::testing
