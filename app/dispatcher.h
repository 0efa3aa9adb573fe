#pragma once
// The IPC dispatcher: matches the command name exactly against the table, runs
// each command where its row says and sends exactly one reply per handled call.
// A body that throws is answered with an error reply, never ends the program.
#include <optional>
#include <span>
#include <string_view>

#include "app/args.h"
#include "app/boot_state.h"
#include "app/ipc.h"
#include "app/managed_states.h"
#include "app/shell_host.h"
#include "app/state.h"

namespace vornelic::app {

// The managed states and the shell, registered once at start-up; they outlive
// every call.
struct Services {
  LibraryState& library;
  BootState& boot;
  VideoProxyBuilds& video_proxies;
  MapState& map;
  ShellHost& shell;
};

// What a command body gets: the states, its decoder and the calling web view.
struct CommandCall {
  Services& services;
  Args args;
  std::shared_ptr<WebViewPort> view;
  Responder respond{};   // the call's one reply
  bool deferred = false;

  LibraryState& state() { return services.library; }
  // For a body that answers later from another thread (the main loop, say) instead
  // of waiting there: the body replies through the returned responder, and what it
  // returns itself is dropped.
  Responder take_reply() {
    deferred = true;
    return respond;
  }
};

// Where a body runs: during the call on the main thread; as a task on the
// runtime's workers (bodies that never wait on a disk, a socket or a child: the
// catalog pool and the confined opens of library files stop such a body in
// debug and test builds);
// on the blocking pool (SQLite, files, network, the folder probe); or on the
// blocking pool one at a time in arrival order (bodies that rewrite the app
// config file, which must not wait on the disk on the main thread and must
// land in the order the page asked); or, for long-running work (a watch, a
// pass, an import, a download), on the worker of its kind (core/jobs/workers.h),
// never on the blocking pool.
enum class Runs { main, task, blocking, serial, watch, library_scan, faces, text, tags, face_crops, imports, save_copy, downloads, playback };
using Handler = CommandResult (*)(CommandCall&);

struct CommandEntry {
  std::string_view name;
  Runs runs;
  Handler handler;
  // The arguments the body reads, in its order; the page's map is checked
  // against them, and so is every read in debug and test builds.
  std::span<const ArgShape> args = {};
};

// Every command, sorted by name.
std::span<const CommandEntry> command_table();
const CommandEntry* find_command(std::string_view name);

// False when the name is not a command (nothing replied: the shell rejects the
// call with not_found_text). True otherwise; the reply comes from this thread
// for a main-thread command and later from a runtime task for the others.
bool invoke_handler(Services& services, Invocation invocation);
std::string not_found_text(std::string_view name);

// Runs the call where the entry says and replies once (invoke_handler's body,
// open for tests that bring their own entry).
void dispatch(Services& services, const CommandEntry& entry, Invocation invocation);

// Runs one call to its reply on the calling thread; none when the body took the
// reply to send it later. An exception out of the body becomes the error reply
// command_failed_text and is logged.
std::optional<Reply> run_command(Services& services, const CommandEntry& entry, const Invocation& invocation);
// "command <name> failed: <cause>"
std::string command_failed_text(std::string_view name, std::string_view cause);

}  // namespace vornelic::app
