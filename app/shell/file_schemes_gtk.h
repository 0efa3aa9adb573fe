#pragma once
// WebKit side of the `vornelic-thumb`, `asset` and `vornelic-view` schemes: each
// request is answered on the runtime's blocking pool and finished on the main
// thread.
#include <webkit2/webkit2.h>

#include "app/file_schemes.h"
#include "app/state.h"

namespace vornelic::app::shell {

// Registers the three schemes on the context (secure, CORS-enabled). Main thread;
// `state` outlives the context.
void register_file_schemes(WebKitWebContext* context, const LibraryState& state);

// Finishes a request of one of our schemes with the answer (main thread).
void finish_request(WebKitURISchemeRequest* request, file_schemes::Response& answer);

}  // namespace vornelic::app::shell
