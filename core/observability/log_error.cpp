/*
 * Renders the folder's raw path bytes as lossy UTF-8, followed by the cause.
 */
#include "core/observability/log_error.h"

#include "core/util/file_io.h"

namespace vornelic::logging {

std::string LogError::display() const {
  return "io error at " + util::lossy_utf8(folder_.native()) + ": " + source_.display();
}

}  // namespace vornelic::logging
