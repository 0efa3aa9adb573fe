/*
 * Turns a job failure into text, adding the exception's message only for a panic, and logs the
 * panic that run_caught catches before the awaiting side receives it.
 */
#include "core/compute/job.h"

#include "core/observability/log.h"

namespace vornelic::compute {

std::string JobError::display() const {
  switch (kind_) {
    case Kind::Panicked:
      return "a background job panicked: " + message_;
    case Kind::Dropped:
      return "a background job was dropped before it finished";
  }
  return {};
}

namespace detail {

void log_job_panic(const std::string& message) {
  log::error("vornelic_core::compute", "a background job panicked", {{"error", message}});
}

}  // namespace detail
}  // namespace vornelic::compute
