#pragma once
// Installs the process-wide log destination into a temp folder for one test and
// reads back what was written. Uninstalls it again when destroyed.
#include <string>

#include "core/observability/logging.h"
#include "tests/support/temp_dir.h"

namespace vornelic::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text();  // every line written so far
  int count(const std::string& needle);

 private:
  TempDir dir_;
  logging::Guard guard_;
};

}  // namespace vornelic::testing
