// The map's geotagged assets.
#include "core/library/library.h"
#include "core/query/geo.h"

#include "app/commands/commands.h"

namespace vornelic::app::commands {

CommandResult albums_geo_points(CommandCall& call) {
  auto library = call.state().library();
  if (!library) return fail(text_error(std::string(kNoLibraryOpen)));
  auto points = query::geo::geo_points(*library->pool);
  if (!points) return fail(text_error(points.error().display()));
  return query::geo::geo_points_json(*points);
}

}  // namespace vornelic::app::commands
