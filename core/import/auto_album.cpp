#include "core/import/auto_album.h"

#include "core/albums/manual_write.h"
#include "core/import/context.h"
#include "core/observability/log.h"

namespace vornelic::import::auto_album {
namespace {

using library::LibraryError;
constexpr std::string_view kTarget = "vornelic_core::import";

Result<void, LibraryError> fill(library::Library& library, const std::string& name, const std::vector<Uuid>& ids,
                                std::int64_t now) {
  const oplog::StampContext stamp{*library.clock, library.op_device};
  std::optional<Uuid> album;
  {
    auto conn = VORNELIC_TRY(library.pool->acquire());
    album = VORNELIC_TRY(albums::manual::find_named_album(*conn, name));
  }
  if (!album) album = VORNELIC_TRY(albums::manual::create_album(*library.pool, stamp, name, now));
  (void)VORNELIC_TRY(albums::manual::add_assets(*library.pool, stamp, *album, ids));
  return {};
}

}  // namespace

std::vector<std::string> imported_asset_ids(const std::vector<std::pair<std::uint64_t, ImportEvent>>& outcomes,
                                            std::uint64_t group) {
  std::vector<std::string> ids;
  for (const auto& [g, event] : outcomes)
    if (g == group)
      if (auto id = event.asset()) ids.push_back(*id);
  return ids;
}

void add_to_named_album(library::Library& library, const std::vector<std::optional<std::string>>& labels,
                        const std::vector<std::pair<std::uint64_t, ImportEvent>>& outcomes) {
  const std::int64_t now = now_ms();
  for (std::size_t group = 0; group < labels.size(); ++group) {
    if (!labels[group]) continue;
    std::vector<Uuid> ids;
    for (const auto& text : imported_asset_ids(outcomes, group))
      if (auto id = Uuid::parse(text)) ids.push_back(*id);
    if (ids.empty()) continue;
    if (auto filled = fill(library, *labels[group], ids, now); !filled)
      log::error(kTarget, "[import] auto-album " + *labels[group] + " sync failed: " + filled.error().display());
  }
}

}  // namespace vornelic::import::auto_album
