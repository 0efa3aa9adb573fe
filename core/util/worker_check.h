#pragma once
// The runtime's task workers also run the sync loop, imports and every other
// task: a body that waits there on a disk or a socket holds up all of them. This
// marks those threads (the runtime marks its own), and the blocking entry
// points (the catalog pool, the confined opens of library files) ask it. In
// util, free of Asio, so that the lowest layer can ask it too.
#include <string_view>

namespace vornelic::util {

// True on a thread of the runtime's task pool (not its blocking pool).
bool on_task_worker();

// True in debug builds, and wherever VORNELIC_TEST is set (the test suites):
// the checks below are armed there only.
bool checks_armed();

// Panics, when the checks are armed, if the calling thread is a task worker:
// `what` names the blocking call that was about to run there. One thread-local
// read when it is not a task worker.
void expect_off_task_worker(std::string_view what);

// True on a thread of the runtime's blocking pool.
bool on_blocking_worker();

// Panics, when the checks are armed, if the calling thread belongs to the
// blocking pool: it is about to wait for work that may be queued behind it on
// that same pool, and a pool whose every thread waits so never gets on again.
void expect_off_blocking_worker(std::string_view what);

// Bodies that run on the interface's main thread: while one runs, a wait on
// the disk would freeze the window. The dispatcher marks such a body's run;
// the flushes and the opens of files ask.
class MainBodyScope {
 public:
  MainBodyScope();
  ~MainBodyScope();
  MainBodyScope(const MainBodyScope&) = delete;
  MainBodyScope& operator=(const MainBodyScope&) = delete;
};
bool in_main_body();
// Panics, when the checks are armed, inside a main-thread body: `what` names
// the wait on the disk (a file opened, a lock a flush holds) about to happen.
void expect_off_main_body(std::string_view what);

namespace detail {
// Marks the calling thread as a task worker (the runtime's own threads only).
void mark_task_worker();
// Marks the calling thread as one of the blocking pool's.
void mark_blocking_worker();
}  // namespace detail

}  // namespace vornelic::util
