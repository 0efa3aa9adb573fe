#pragma once
// The map's URL scheme, `vornelic-map://<relative path>`: the map view loads
// every basemap resource (style documents, the tile-set description, tiles)
// through it, answered as map_resource answers that path. The web view's
// script-message replies carry no raw bytes, so the resources come this way:
// the content is the body; a refusal carries the command's error object
// {"code", "message"}, so the page can tell a resource missing offline from a
// fault. Headless: the GTK glue hands in the request and sends the answer.
#include <string>
#include <string_view>

#include "app/file_schemes.h"
#include "app/map_state.h"

namespace vornelic::app::map_scheme {

inline constexpr std::string_view kScheme = "vornelic-map";

// The resource path of a scheme URI: everything after "vornelic-map://",
// percent-decoded. A text that does not decode is passed on as it is, for the
// resource path check to refuse.
std::string resource_path(std::string_view uri);

// The status of a refusal by the error's code: 400 invalid_path, 404
// unavailable, 500 storage.
int status_for_code(std::string_view code);

// The answer to one request. Blocks (SQLite, network): never on the main thread.
file_schemes::Response serve(MapState& state, std::string_view uri);

}  // namespace vornelic::app::map_scheme
