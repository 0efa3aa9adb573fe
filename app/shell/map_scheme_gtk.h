#pragma once
// WebKit side of the `vornelic-map` scheme: each request is answered on the
// runtime's blocking pool (pack, cache and tile server may all be slow) and
// finished on the main thread.
#include <webkit2/webkit2.h>

#include "app/map_state.h"

namespace vornelic::app::shell {

// Registers the scheme on the context (secure, CORS-enabled). Main thread;
// `state` outlives the context.
void register_map_scheme(WebKitWebContext* context, MapState& state);

}  // namespace vornelic::app::shell
