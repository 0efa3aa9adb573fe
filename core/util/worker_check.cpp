#include "core/util/worker_check.h"

#include <cstdlib>
#include <string>

#include "core/util/panic.h"

namespace vornelic::util {
namespace {
thread_local bool t_task_worker = false;
}  // namespace

bool on_task_worker() { return t_task_worker; }

bool checks_armed() {
#ifndef NDEBUG
  return true;
#else
  static const bool armed = std::getenv("VORNELIC_TEST") != nullptr;
  return armed;
#endif
}

void expect_off_task_worker(std::string_view what) {
  if (!t_task_worker || !checks_armed()) return;
  VORNELIC_PANIC(std::string(what) + " on a runtime task worker: run it on the blocking pool");
}

namespace detail {
void mark_task_worker() { t_task_worker = true; }
}  // namespace detail

}  // namespace vornelic::util
