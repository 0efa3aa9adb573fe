/*
 * Picks an error's message: its own text first, else the code's, with the number added for OS
 * errors, as in "(os error 2)" for ENOENT.
 */
#include "core/util/io_error.h"

#include <cerrno>

namespace vornelic {

std::string IoError::display() const {
  if (!text.empty()) return text;
  if (code.category() == std::generic_category() || code.category() == std::system_category())
    return code.message() + " (os error " + std::to_string(code.value()) + ")";
  return code.message();
}

}  // namespace vornelic
