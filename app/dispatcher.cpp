#include "app/dispatcher.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/runtime/runtime.h"

namespace vornelic::app {

const CommandEntry* find_command(std::string_view name) {
  auto table = command_table();
  auto it = std::lower_bound(table.begin(), table.end(), name,
                             [](const CommandEntry& entry, std::string_view n) { return entry.name < n; });
  if (it == table.end() || it->name != name) return nullptr;
  return &*it;
}

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

Reply run_command(Services& services, const CommandEntry& entry, const Invocation& invocation) {
  CommandCall call{services, Args(entry.name, invocation.payload, invocation.view), invocation.view};
  CommandResult result = entry.handler(call);
  if (result) return Reply{true, std::move(result).value()};
  return Reply{false, std::move(result).error()};
}

bool invoke_handler(Services& services, Invocation invocation) {
  const CommandEntry* entry = find_command(invocation.command);
  if (!entry) return false;
  if (entry->runs == Runs::main) {
    Reply reply = run_command(services, *entry, invocation);
    invocation.respond(std::move(reply));
    return true;
  }
  runtime::spawn([&services, entry, invocation = std::move(invocation)]() mutable {
    Reply reply = run_command(services, *entry, invocation);
    invocation.respond(std::move(reply));
  });
  return true;
}

}  // namespace vornelic::app
