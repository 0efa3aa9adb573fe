/*
 * Turns the outcomes of a run into album members. A group's number is its index in the labels, and
 * the outcomes that carry this number and an asset id supply the ids for its album. Groups without
 * a label are passed over.
 */
#include "core/import/auto_album.h"

#include "core/albums/manual.h"
#include "core/import/context.h"
#include "core/observability/log.h"

namespace vornelic::import::auto_album {
namespace {

constexpr std::string_view kTarget = "vornelic_core::import";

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
    // A labelled group can end with no asset, say when each of its files failed; stopping here
    // keeps an empty album from being made for it.
    if (ids.empty()) continue;
    if (auto filled = albums::manual::add_to_album_named(library, *labels[group], ids, now); !filled)
      log::error(kTarget, "[import] auto-album " + *labels[group] + " sync failed: " + filled.error().display());
  }
}

}  // namespace vornelic::import::auto_album
