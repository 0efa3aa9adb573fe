/*
 * Redirects logging into a temp folder and searches the files found there. The constructor resets
 * logging before init, so a destination left by earlier code is dropped first.
 */
#include "tests/support/log_capture.h"

#include <stdexcept>

namespace vornelic::testing {

LogCapture::LogCapture() {
  logging::reset_for_tests();
  auto g = logging::init(dir_.path());
  if (!g) throw std::runtime_error("log capture: " + g.error().display());
  guard_ = *g;
}

LogCapture::~LogCapture() { logging::reset_for_tests(); }

std::string LogCapture::text() {
  // Flushing first brings lines still waiting to be written into the files read below.
  guard_->flush();
  std::string out;
  for (auto& e : std::filesystem::directory_iterator(dir_.path())) out += read_text(e.path());
  return out;
}

int LogCapture::count(const std::string& needle) {
  const std::string t = text();
  int n = 0;
  // Advancing by one character counts overlapping matches too: "aa" occurs three times in "aaaa".
  for (auto pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1)) ++n;
  return n;
}

}  // namespace vornelic::testing
