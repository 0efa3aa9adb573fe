/*
 * Runs one pass over the share: probe it, send the outbox when the link is draining, pull, then
 * count what still waits. Each step runs only if the one before it succeeded, and a failure ends
 * the pass with a log line and no error for the caller.
 */
#include "core/oplog/share_poll.h"

#include "core/library/library.h"
#include "core/library/synced_at.h"
#include "core/library/share_link.h"
#include "core/observability/log.h"
#include "core/oplog/reader.h"
#include "core/oplog/store.h"
#include "core/oplog/writer.h"

namespace vornelic::oplog::share_poll {

namespace {

constexpr std::string_view kTarget = "vornelic_core::oplog::share_poll";
namespace share_link = library::share_link;

// Only an Io error marks the link unanswered; another kind is logged and leaves the link state as
// the poll last set it.
void failed(library::Library& library, const library::LibraryError& error) {
  if (error.kind() == library::LibraryError::Kind::Io) {
    log::warn(kTarget, "op log: the share stopped answering",
              {{"path", library::display_path(error.path())}, {"source", error.io_source().display()}});
    share_link::mark_unanswered(library);
    return;
  }
  log::warn(kTarget, "op log: a poll of the share failed", {{"error", error.display()}});
}

}  // namespace

void poll_once(library::Library& library) {
  if (!share_link::probe(library)) {
    share_link::mark_unanswered(library);
    return;
  }
  share_link::set_state(library, false);
  if (share_link::is_online(library) == share_link::Link::Draining) {
    // What was written while the share was away goes out before anything is read.
    if (auto flushed = writer::flush_outbox(library); !flushed) return failed(library, flushed.error());
  }
  auto pulled = reader::pull(library);
  if (!pulled) return failed(library, pulled.error());
  auto outbox = store::outbox_stats(*library.pool);
  if (!outbox) {
    log::warn(kTarget, "op log: reading the outbox failed", {{"error", outbox.error().display()}});
    return;
  }
  // Counted after the pull: with one entry still waiting the state stays false and no synced time
  // is recorded.
  share_link::set_state(library, outbox->count == 0);
  if (outbox->count == 0) library::open::record_synced_at(library, library.clock->now_ms());
}

}  // namespace vornelic::oplog::share_poll
