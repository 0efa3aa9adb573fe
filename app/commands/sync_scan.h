#pragma once
// What the sync commands share: the pull of other devices' changes and the
// route of a pass's progress to the page.
#include "app/ipc.h"
#include "core/import/reconcile.h"
#include "core/library/library.h"

namespace vornelic::app::sync {

// Blocking. Takes in other devices' operation files; a share that cannot be
// read is a warning, never an error.
void pull_ops(library::Library& library);

// Sends each event to the page; a closed page drops them.
import::reconcile::EventSink event_sink(Channel channel);

}  // namespace vornelic::app::sync
