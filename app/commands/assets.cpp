// Asset browsing and mutations, library settings and statistics.
#include <fmt/format.h>

#include "core/library/library.h"
#include "core/library/stats.h"
#include "core/oplog/journal.h"
#include "core/query/asset_mutations.h"
#include "core/query/asset_view.h"
#include "core/query/buckets.h"
#include "core/query/memories.h"
#include "core/query/timeline.h"

#include "app/commands/commands.h"

namespace vornelic::app::commands {
namespace {

// The most ids one thumbnail request may name.
constexpr std::size_t kMaxThumbIds = 1000;

// Shared body of the three page commands at the end of this file. The kind selects the list to
// read and, through times_member, is also passed to the encoder, so both must come from the same
// value. Cursor and limit are optional and go to the query as read: no default or bound is applied
// here.
CommandResult page(CommandCall& call, query::timeline::PageKind kind) {
  auto cursor = VORNELIC_TRY(call.args.opt_string("cursor"));
  auto limit = VORNELIC_TRY(call.args.opt_u32("limit"));
  auto library = VORNELIC_TRY(call.state().open_library());
  auto page = VORNELIC_TRY(as_reply(query::timeline::page(*library->pool, library->root, kind, cursor, limit)));
  return page.to_json(query::timeline::times_member(kind));
}

// Index in kGranularities -> the calendar's granularity.
query::calendar::Granularity granularity_of(std::size_t index) {
  // The entries must stay in the order of kGranularities in commands.h, because only the index
  // links the two: "month" is index 1 there and kOrder[1] here. Reordering one list alone would
  // still compile and group by the wrong unit.
  static constexpr query::calendar::Granularity kOrder[] = {
      query::calendar::Granularity::year, query::calendar::Granularity::month, query::calendar::Granularity::day};
  // There is no range check, so index must be below 3, as an index into the three names is.
  return kOrder[index];
}

}  // namespace

// The ids are read as plain strings, not with args.uuids, so that the count can be checked before
// any id is parsed: an overlong list gets the limit text even if it also holds a malformed id.
CommandResult library_asset_thumbs(CommandCall& call) {
  auto texts = VORNELIC_TRY(call.args.strings("assetIds"));
  auto library = VORNELIC_TRY(call.state().open_library());
  // The bound is inclusive: 1000 ids pass, 1001 are refused.
  if (texts.size() > kMaxThumbIds)
    return fail(text_error(fmt::format("too many asset ids: {} exceeds the limit of {}", texts.size(), kMaxThumbIds)));
  auto ids = VORNELIC_TRY(as_reply(parse_uuid_list(texts)));
  auto thumbs = VORNELIC_TRY(as_reply(page::thumbs::thumbs_for_assets(*library->pool, library->root, ids)));
  return page::thumbs_json(thumbs);
}

CommandResult library_asset_view(CommandCall& call) {
  auto id = VORNELIC_TRY(call.args.uuid("id"));
  auto library = VORNELIC_TRY(call.state().open_library());
  auto view = VORNELIC_TRY(as_reply(query::asset_view::load(library->root, *library->pool, id)));
  // The load can succeed without a view; that is answered with null, not with an error.
  if (!view) return Json(nullptr);
  return view->to_json();
}

// The date commands still check the page's viewerOffsetMinutes, but that is
// today's offset only: days, months and years follow this machine's zone rules
// at each capture instant (a summer photo gets the summer offset), which is the
// page's own calendar.
CommandResult library_assets_buckets(CommandCall& call) {
  auto granularity = VORNELIC_TRY(call.args.enumeration("granularity", kGranularities));
  [[maybe_unused]] const auto page_offset = VORNELIC_TRY(call.args.i32("viewerOffsetMinutes"));
  const auto zone = query::calendar::Zone::local();
  auto library = VORNELIC_TRY(call.state().open_library());
  auto list = VORNELIC_TRY(
      as_reply(query::buckets::with_thumbs(*library->pool, library->root, granularity_of(granularity), zone)));
  return list->to_json();
}

// The key is not checked here; the query reads it together with the granularity and the zone. The
// zone comes from Zone::local(), as in library_assets_buckets, so both commands divide time alike.
// Changing it in one of them alone could put a photo taken near midnight in a bucket whose listing
// does not show it.
CommandResult library_assets_in_bucket(CommandCall& call) {
  auto granularity = VORNELIC_TRY(call.args.enumeration("granularity", kGranularities));
  auto key = VORNELIC_TRY(call.args.string("bucketKey"));
  [[maybe_unused]] const auto page_offset = VORNELIC_TRY(call.args.i32("viewerOffsetMinutes"));
  const auto zone = query::calendar::Zone::local();
  auto library = VORNELIC_TRY(call.state().open_library());
  auto ids =
      VORNELIC_TRY(as_reply(query::assets_in_bucket::list(*library->pool, granularity_of(granularity), key, zone)));
  // Starts as an array so that a bucket without assets replies with an empty list.
  auto out = Json::array();
  for (const auto& id : ids) out.push_back(id.to_string());
  return out;
}

CommandResult library_assets_on_this_day(CommandCall& call) {
  [[maybe_unused]] const auto page_offset = VORNELIC_TRY(call.args.i32("viewerOffsetMinutes"));
  const auto zone = query::calendar::Zone::local();
  auto month = VORNELIC_TRY(call.args.u8("month"));
  auto day = VORNELIC_TRY(call.args.u8("day"));
  auto before_year = VORNELIC_TRY(call.args.i32("beforeYear"));
  auto library = VORNELIC_TRY(call.state().open_library());
  // The u8 reader alone would let through numbers such as month 13, so the pair is checked before
  // the query; a failure here replies without reading any memories.
  VORNELIC_TRY_VOID(as_reply(query::memories::check_month_day(month, day)));
  auto memories = VORNELIC_TRY(as_reply(query::memories::with_thumbs(*library->pool, library->root, zone, month, day,
                                                                     before_year, query::memories::kMaxLimit)));
  return memories.to_json();
}

// The page sends the wanted state, not a toggle, so repeating a request asks for the same state
// again.
CommandResult library_asset_set_favorite(CommandCall& call) {
  auto id = VORNELIC_TRY(call.args.uuid("id"));
  auto favorite = VORNELIC_TRY(call.args.boolean("favorite"));
  auto library = VORNELIC_TRY(call.state().open_library());
  return as_reply(query::asset_mutations::set_favorite(*library, id, favorite));
}

CommandResult library_asset_soft_delete(CommandCall& call) {
  auto ids = VORNELIC_TRY(call.args.uuids("ids"));
  auto library = VORNELIC_TRY(call.state().open_library());
  // One reading for the whole call: every listed asset gets the same time.
  const std::uint64_t now = library->clock->now_ms();
  // The clock is unsigned and the stored time signed. A reading of 9223372036854775808 would turn
  // negative in a plain cast; here it becomes 9223372036854775807.
  const std::int64_t at = now > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(now);
  return as_reply(query::asset_mutations::soft_delete(*library, ids, at));
}

// The whole list goes down in one call and has one outcome; unlike the soft delete, no time is
// passed.
CommandResult library_asset_restore(CommandCall& call) {
  auto ids = VORNELIC_TRY(call.args.uuids("ids"));
  auto library = VORNELIC_TRY(call.state().open_library());
  return as_reply(query::asset_mutations::restore(*library, ids));
}

CommandResult library_asset_purge(CommandCall& call) {
  auto ids = VORNELIC_TRY(call.args.uuids("ids"));
  auto library = VORNELIC_TRY(call.state().open_library());
  // A folder that does not answer keeps its files: nothing is deleted then.
  if (!library::share_link::probe(*library))
    return fail(error_reply(library::LibraryError::share_unreachable(library->root)));
  // Only the error of the purge is passed on; success is answered with null.
  VORNELIC_TRY_VOID(as_reply(query::asset_mutations::purge(*library, ids)));
  return Json(nullptr);
}

CommandResult library_assets_page(CommandCall& call) { return page(call, query::timeline::PageKind::timeline); }
CommandResult library_assets_page_deleted(CommandCall& call) { return page(call, query::timeline::PageKind::trash); }
CommandResult library_assets_page_recents(CommandCall& call) { return page(call, query::timeline::PageKind::recents); }

// The value is taken as any JSON and moved on as it is: whether it suits the key is for
// settings.set to decide, and its error becomes the reply.
CommandResult library_settings_set(CommandCall& call) {
  auto key = VORNELIC_TRY(call.args.string("key"));
  auto value = VORNELIC_TRY(call.args.value("value"));
  auto library = VORNELIC_TRY(call.state().open_library());
  return as_reply(library->settings.set(*library->pool, oplog::SettingOps({*library->clock, library->op_device}), key,
                                        std::move(value)));
}

CommandResult library_assets_count_deleted(CommandCall& call) {
  auto library = VORNELIC_TRY(call.state().open_library());
  return Json(VORNELIC_TRY(as_reply(library::stats::trash_count(*library->pool))));
}

// The totals write themselves as JSON text, so they are parsed back into a value; returning the
// text would give the page a quoted string instead of an object.
CommandResult library_stats(CommandCall& call) {
  auto library = VORNELIC_TRY(call.state().open_library());
  auto totals = VORNELIC_TRY(as_reply(library::stats::asset_totals(*library->pool, library->manifest)));
  return Json::parse(totals.to_json());
}

}  // namespace vornelic::app::commands
