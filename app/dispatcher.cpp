/*
 * Looks up a command by name, runs its body on the executor its table row names, and sends the
 * result back through the invocation's responder. A call passes from invoke_handler through
 * dispatch to run_command, which turns results and exceptions alike into a reply. A body that
 * takes the responder for itself leaves run_command with nothing to send.
 */
#include "app/dispatcher.h"

#include <algorithm>
#include <exception>

#include <asio/strand.hpp>
#include <fmt/format.h>

#include "core/jobs/workers.h"
#include "core/observability/log.h"
#include "core/runtime/runtime.h"
#include "core/util/worker_check.h"

namespace vornelic::app {
namespace {

constexpr std::string_view kTarget = "vornelic_app_lib::dispatcher";

// Serial bodies queue here: one at a time, in the order they were called.
asio::strand<runtime::Executor>& serial_strand() {
  // Allocated once and not freed, so the strand is not destroyed among the statics at exit while
  // work may still refer to it.
  static auto* strand = new asio::strand<runtime::Executor>(runtime::global().blocking_executor());
  return *strand;
}

Reply failed(std::string_view name, std::string_view cause) {
  log::error(kTarget, "a command body failed", {{"command", std::string(name)}, {"error", std::string(cause)}});
  return Reply{false, Json(command_failed_text(name, cause))};
}

}  // namespace

const CommandEntry* find_command(std::string_view name) {
  auto table = command_table();
  // The binary search relies on the table being sorted by name. It yields the first entry not less
  // than the name, so equality is still checked: with only "a" and "c" in the table, "b" lands on
  // "c" and is refused.
  auto it = std::lower_bound(table.begin(), table.end(), name,
                             [](const CommandEntry& entry, std::string_view n) { return entry.name < n; });
  if (it == table.end() || it->name != name) return nullptr;
  return &*it;
}

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string command_failed_text(std::string_view name, std::string_view cause) {
  return fmt::format("command {} failed: {}", name, cause);
}

// The boundary between the bodies and whatever runs them (a GTK callback, a
// runtime worker): nothing may unwind past it, since either would end the
// program. The reply is built inside the guard too, as copying a value can
// throw as well.
std::optional<Reply> run_command(Services& services, const CommandEntry& entry, const Invocation& invocation) {
  try {
    // Built inside the guard, so an exception while the arguments are set up is answered like one
    // from the body.
    CommandCall call{services, Args(entry.name, invocation.payload, invocation.view, entry.args), invocation.view,
                     invocation.respond};
    CommandResult result = entry.handler(call);
    // The body has taken the responder and will answer through it; returning a reply here as well
    // would answer the call twice.
    if (call.deferred) return std::nullopt;
    if (result) return Reply{true, std::move(result).value()};
    return Reply{false, std::move(result).error()};
  } catch (const std::exception& e) {
    return failed(entry.name, e.what());
  } catch (...) {
    return failed(entry.name, "an unknown error");
  }
}

void dispatch(Services& services, const CommandEntry& entry, Invocation invocation) {
  // The closure owns the invocation, because a posted body runs after this function has returned.
  // Services and entry are held by reference and must outlive the queued work.
  auto body = [&services, &entry, invocation = std::move(invocation)]() mutable {
    if (auto reply = run_command(services, entry, invocation)) invocation.respond(std::move(*reply));
  };
  switch (entry.runs) {
    case Runs::main: {
      // The scope object stays alive until body() has returned, so it covers the whole run of the
      // body.
      util::MainBodyScope main_body;
      return body();
    }
    case Runs::task: return asio::post(runtime::global().executor(), std::move(body));
    case Runs::blocking: return asio::post(runtime::global().blocking_executor(), std::move(body));
    // The strand runs on the same blocking pool as the case above but starts a body only when the
    // previous one has finished.
    case Runs::serial: return asio::post(serial_strand(), std::move(body));
    case Runs::watch: return jobs::worker(jobs::Work::watch).post(std::move(body));
    case Runs::library_scan: return jobs::worker(jobs::Work::library_scan).post(std::move(body));
    case Runs::faces: return jobs::worker(jobs::Work::faces).post(std::move(body));
    case Runs::text: return jobs::worker(jobs::Work::text).post(std::move(body));
    case Runs::tags: return jobs::worker(jobs::Work::tags).post(std::move(body));
    case Runs::face_crops: return jobs::worker(jobs::Work::face_crops).post(std::move(body));
    case Runs::imports: return jobs::worker(jobs::Work::imports).post(std::move(body));
    case Runs::save_copy: return jobs::worker(jobs::Work::save_copy).post(std::move(body));
    case Runs::downloads: return jobs::worker(jobs::Work::downloads).post(std::move(body));
    case Runs::playback: return jobs::worker(jobs::Work::playback).post(std::move(body));
  }
}

bool invoke_handler(Services& services, Invocation invocation) {
  const CommandEntry* entry = find_command(invocation.command);
  if (!entry) return false;
  // The entry pointer refers to the table and not to the invocation, so it stays valid when the
  // invocation is moved.
  dispatch(services, *entry, std::move(invocation));
  return true;
}

}  // namespace vornelic::app
