// Library lifecycle: the boot-time status, creating, opening at a folder and
// revealing the root. The bodies are the library's; this file adapts the
// application state and the boot tracker to them.
#include "core/library/after_open.h"
#include "core/library/library_boot.h"
#include "core/oplog/sync_loop.h"

#include "app/commands/commands.h"
#include "app/commands/import.h"
#include "app/system_open.h"
#include "core/jobs/workers.h"
#include "core/observability/log.h"

namespace vornelic::app::commands {
namespace {

namespace lb = library::library_boot;
constexpr std::string_view kTarget = "vornelic_app_lib::commands::library_boot";

// The op-log loop as the application state holds it.
class RunningSyncLoop final : public SyncLoopHandle {
 public:
  explicit RunningSyncLoop(std::shared_ptr<oplog::sync_loop::SyncLoopHandle> loop) : loop_(std::move(loop)) {}
  void notify_stop() override { loop_->notify_stop(); }
  bool wait_for(std::chrono::steady_clock::duration limit) override { return loop_->wait_for(limit); }
  std::optional<std::string> abnormal_end() override { return loop_->abnormal_end(); }

 private:
  std::shared_ptr<oplog::sync_loop::SyncLoopHandle> loop_;
};

class StateHost final : public lb::LibraryHost {
 public:
  explicit StateHost(LibraryState& state) : state_(state) {}
  std::optional<std::filesystem::path> remembered_library_root() override { return state_.remembered_library_root(); }
  std::shared_ptr<library::Library> library() override { return state_.library(); }
  void set_library(std::shared_ptr<library::Library> library) override { state_.set_library(std::move(library)); }
  void await_last_flush(std::chrono::milliseconds limit) override { state_.await_last_flush(limit); }
  const library::DeviceContext* device() override { return state_.device() ? &*state_.device() : nullptr; }
  Result<void, std::string> remember_library_root(const std::filesystem::path& root) override {
    return state_.remember_library_root(root);
  }
  void start_sync_loop(const std::shared_ptr<library::Library>& library) override {
    // The loop may outlive the state at exit (the last flush is waited for 5 s at most).
    auto passes = [runner = state_.shared_passes()](library::Library& open) {
      library::open::after_open_passes(open, *runner);
    };
    state_.set_sync_loop(std::make_shared<RunningSyncLoop>(
        oplog::sync_loop::start(library, passes, {}, &jobs::worker(jobs::Work::sync))));
  }
  // The web view reads library files only through the thumbnail scheme, which
  // confines requests to the library's own folders: nothing to widen here.
  void register_asset_scope(const std::string&) override {}

 private:
  LibraryState& state_;
};

class BootHost final : public lb::BootSteps {
 public:
  explicit BootHost(BootState& boot) : boot_(boot) {}
  void begin_library_steps() override { boot_.begin_library_steps(); }
  void observe_step(std::string_view step) override {
    for (std::size_t i = 0; i < kBootStepCount; ++i)
      if (kBootStepNames[i] == step) return boot_.observe_step(static_cast<BootStep>(i));
  }
  void skip_library_steps() override { boot_.skip_library_steps(); }
  void fail_running_library_step(std::string_view error) override {
    log::error(kTarget, "the library did not open", {{"error", std::string(error)}});
    boot_.fail_running_library_step(std::string(error));
  }

 private:
  BootState& boot_;
};

CommandResult status_reply(Result<lb::LibraryStatus, std::string> status) {
  return Json::parse(VORNELIC_TRY(as_reply(std::move(status))).to_json());
}

}  // namespace

Result<lb::Installed, std::string> create_library_at(LibraryState& state, const std::filesystem::path& path) {
  StateHost host(state);
  return lb::create_library(path, host);
}

CommandResult library_create(CommandCall& call) {
  auto path = VORNELIC_TRY(call.args.opt_path("path"));
  StateHost host(call.state());
  return status_reply(lb::library_create(path, host));
}

CommandResult library_open_at(CommandCall& call) {
  auto path = VORNELIC_TRY(call.args.path("path"));
  StateHost host(call.state());
  return status_reply(lb::library_open_at(path, host));
}

CommandResult library_root_open(CommandCall& call) {
  StateHost host(call.state());
  return as_reply(lb::library_root_open(host, system::open_folder));
}

CommandResult library_status(CommandCall& call) {
  StateHost host(call.state());
  BootHost boot(call.services.boot);
  return status_reply(lb::library_status(host, boot));
}

}  // namespace vornelic::app::commands
