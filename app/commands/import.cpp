// Importing picked files and folders, and adopting a folder as the library:
// the run is the import subsystem's; these bodies hold its event queue and
// forwarder, its own cancellation cell and, for an adoption, the library job.
#include "app/commands/import.h"

#include "app/commands/commands.h"
#include "app/commands/library_job.h"
#include "core/import/run.h"
#include "core/library/stats.h"
#include "core/observability/log.h"
#include "core/runtime/runtime.h"
#include "core/util/uuid.h"

namespace vornelic::app::commands {
namespace {

namespace fs = std::filesystem;
using import::ImportEvent;

// The run's queue with its forwarder to the page's channel.
struct EventRoute {
  // Declared before the forwarder, whose constructor takes this queue; members are initialised in
  // declaration order.
  std::shared_ptr<import::EventQueue> queue = std::make_shared<import::EventQueue>(import::kEventQueueCapacity);
  import::Forwarder forwarder;

  explicit EventRoute(Channel channel)
      : forwarder(queue, [channel = std::move(channel)](const ImportEvent& event) {
          // An event may have no message for the page; it is then skipped. The result of the send
          // is ignored, so a failed send does not stop the run.
          auto message = import::to_json(event);
          if (message) (void)channel.send(*message);
        }) {}
};

// The run's cell, registered under the kind while it runs.
class RunCancel {
 public:
  // A run without an id from the page gets a fresh UUID. id_ must stay declared before flag_,
  // since begin_import_run reads it while flag_ is being initialised.
  RunCancel(LibraryState& state, std::optional<std::string> run_id)
      : state_(state), id_(run_id ? std::move(*run_id) : Uuid::new_v4().to_string()), flag_(state.begin_import_run(id_)) {}
  // Runs on every way out of the scope, so an early return cannot leave the run registered.
  ~RunCancel() { state_.end_import_run(id_, flag_); }
  const compute::CancelFlag& flag() const { return flag_; }

 private:
  LibraryState& state_;
  std::string id_;
  compute::CancelFlag flag_;
};

}  // namespace

CommandResult import_paths(CommandCall& call) {
  auto paths = VORNELIC_TRY(call.args.strings("paths"));
  auto offset = VORNELIC_TRY(call.args.i32("importerOffsetMinutes"));
  auto channel = VORNELIC_TRY(call.args.channel("onEvent"));
  auto run_id = VORNELIC_TRY(call.args.opt_string("runId"));

  EventRoute route(std::move(channel));
  // Tested by hand instead of with VORNELIC_TRY, because the forwarder has to be finished before
  // the error is returned.
  auto library = call.state().open_library();
  if (!library) {
    route.forwarder.finish();
    return fail(text_error(library.error()));
  }
  // Has to live until block_on returns, as its destructor ends the registration.
  RunCancel cancel(call.state(), std::move(run_id));
  import::RunRequest request;
  for (auto& p : paths) request.sources.emplace_back(std::move(p));
  request.importer_offset_minutes = offset;
  request.cancel = cancel.flag();
  request.events = route.queue;
  auto stats = runtime::block_on(import::run_import(*std::move(library), std::move(request)));
  route.forwarder.finish();  // every queued message reaches the page before the reply
  // The error is unwrapped only here, after the forwarder has finished, so a failed run also
  // delivers its queued events first.
  return import::to_json(VORNELIC_TRY(as_reply(std::move(stats))));
}

// Creates or opens the library at the path, makes it current, then imports the library's own root
// into it. Each early return after the route exists finishes the forwarder first; a new one must
// do the same.
CommandResult library_adopt(CommandCall& call) {
  auto path = VORNELIC_TRY(call.args.path("path"));
  auto mode = VORNELIC_TRY(call.args.enumeration("mode", kAdoptModes));
  auto offset = VORNELIC_TRY(call.args.i32("importerOffsetMinutes"));
  auto channel = VORNELIC_TRY(call.args.channel("onEvent"));
  auto run_id = VORNELIC_TRY(call.args.opt_string("runId"));

  EventRoute route(std::move(channel));
  // Starts as an empty failure only because a value is needed before the block; each branch that
  // reaches the end of the block replaces it.
  Result<library::library_boot::LibraryStatus, std::string> result = fail(std::string());
  {
    // Held through creation, import and totals, and released at the closing brace, before the last
    // events are flushed and the reply is built.
    LibraryJob job(call.state().passes());
    if (!job.held()) {
      route.forwarder.finish();
      return fail(text_error(std::string(kJobRunning)));
    }
    auto created = create_library_at(call.state(), path);
    if (!created) {
      route.forwarder.finish();
      return fail(text_error(created.error()));
    }
    auto library = call.state().library();
    if (!library) {
      route.forwarder.finish();
      return fail(text_error("library did not open after create"));
    }
    RunCancel cancel(call.state(), std::move(run_id));
    import::RunRequest request;
    request.sources = {library->root};
    request.importer_offset_minutes = offset;
    request.cancel = cancel.flag();
    request.events = route.queue;
    // The mode is an index into kAdoptModes: 0 is "index_in_place", anything else, in practice 1,
    // is "reorganize". Reordering the names would swap the two.
    request.adoption = mode == 0 ? import::AdoptMode::IndexInPlace : import::AdoptMode::Reorganize;
    auto stats = runtime::block_on(import::run_import(library, std::move(request)));
    if (!stats) {
      result = fail(stats.error().display());
    } else if (auto totals = library::stats::asset_totals(*library->pool, library->manifest); !totals) {
      result = fail(totals.error().display());
    } else {
      // The totals are read after the import, so the status counts what it added.
      result = library::library_boot::LibraryStatus::ready(*totals, library::display_path(library->root));
    }
  }
  route.forwarder.finish();
  if (!result) return fail(text_error(result.error()));
  return Json::parse(result->to_json());
}

}  // namespace vornelic::app::commands
