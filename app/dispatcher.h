#pragma once
// The IPC dispatcher: matches the command name exactly against the table, runs
// main-thread commands during the call and every other command as a task on the
// runtime, and sends exactly one reply per handled call.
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

  LibraryState& state() { return services.library; }
};

enum class Runs { main, task };
using Handler = CommandResult (*)(CommandCall&);

struct CommandEntry {
  std::string_view name;
  Runs runs;
  Handler handler;
};

// All 118 commands, sorted by name.
std::span<const CommandEntry> command_table();
const CommandEntry* find_command(std::string_view name);

// False when the name is not a command (nothing replied: the shell rejects the
// call with not_found_text). True otherwise; the reply comes from this thread
// for a main-thread command and later from a runtime task for the others.
bool invoke_handler(Services& services, Invocation invocation);
std::string not_found_text(std::string_view name);

// Runs one call to its reply on the calling thread (tests, and the task body).
Reply run_command(Services& services, const CommandEntry& entry, const Invocation& invocation);

}  // namespace vornelic::app
