/*
 * Rethrows the held exception so that catch clauses can tell its type; `error` must not be null.
 */
#include "core/util/exception_text.h"

namespace vornelic::util {

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

}  // namespace vornelic::util
