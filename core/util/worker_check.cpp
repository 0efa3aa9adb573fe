/*
 * Keeps marks of what each thread is, and turns a blocking call on the wrong one into a panic. A
 * worker mark is set by the thread itself and nothing here clears it. The expect functions test
 * the mark first, so the armed check runs only on a marked thread.
 */
#include "core/util/worker_check.h"

#include <cstdlib>
#include <string>

#include "core/util/panic.h"

namespace vornelic::util {
namespace {
thread_local bool t_task_worker = false;
thread_local bool t_blocking_worker = false;
// A count rather than a flag, so that leaving an inner scope does not end the outer one.
thread_local int t_main_body = 0;
}  // namespace

bool on_task_worker() { return t_task_worker; }
bool on_blocking_worker() { return t_blocking_worker; }

bool checks_armed() {
#ifndef NDEBUG
  return true;
#else
  // Read once, at the first call; a later change of the environment has no effect.
  static const bool armed = std::getenv("VORNELIC_TEST") != nullptr;
  return armed;
#endif
}

void expect_off_task_worker(std::string_view what) {
  if (!t_task_worker || !checks_armed()) return;
  VORNELIC_PANIC(std::string(what) + " on a runtime task worker: run it on the blocking pool");
}

void expect_off_blocking_worker(std::string_view what) {
  if (!t_blocking_worker || !checks_armed()) return;
  VORNELIC_PANIC(std::string(what) + " on a blocking-pool thread: run it inline, or start it on a worker of its kind");
}

MainBodyScope::MainBodyScope() { ++t_main_body; }
MainBodyScope::~MainBodyScope() { --t_main_body; }
bool in_main_body() { return t_main_body > 0; }

void expect_off_main_body(std::string_view what) {
  if (t_main_body == 0 || !checks_armed()) return;
  VORNELIC_PANIC(std::string(what) + " in a body on the main thread: read what memory holds, write off the main thread");
}

namespace detail {
void mark_task_worker() { t_task_worker = true; }
void mark_blocking_worker() { t_blocking_worker = true; }
}  // namespace detail

}  // namespace vornelic::util
