// Asset browsing and actions, library settings and statistics.
#include "core/library/library.h"
#include "core/library/stats.h"
#include "core/oplog/journal.h"

#include "app/commands/commands.h"
#include "app/commands/common.h"

#include "app/args.h"

namespace vornelic::app::commands {
namespace {

constexpr std::string_view kBrowse = "browsing the library";
constexpr std::string_view kActions = "asset actions";
constexpr std::string_view kGranularities[] = {"year", "month", "day"};

// VideoThumbPayload: {"size", "bytes", "width", "height"}, sizes u32, bytes u8s.
Result<void, std::string> check_video_thumbs(const Json& value) {
  if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
  for (const auto& tier : value) {
    if (!tier.is_object()) return fail(invalid_type(tier, "struct VideoThumbPayload"));
    for (std::string_view field : {"size", "bytes", "width", "height"}) {
      auto it = tier.find(field);
      if (it == tier.end()) return fail(fmt::format("missing field `{}`", field));
      if (field == "bytes") {
        if (!it->is_array()) return fail(invalid_type(*it, "a sequence"));
        for (const auto& b : *it) {
          if (!b.is_number_integer()) return fail(invalid_type(b, "u8"));
          if (b.is_number_unsigned() ? b.get<std::uint64_t>() > 255 : true)
            return fail(fmt::format("invalid value: {}, expected u8", describe_unexpected(b)));
        }
      } else {
        if (!it->is_number_integer()) return fail(invalid_type(*it, "u32"));
        if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 0xFFFFFFFFull)
          return fail(fmt::format("invalid value: {}, expected u32", describe_unexpected(*it)));
      }
    }
  }
  return {};
}

CommandResult page(CommandCall& call) {
  [[maybe_unused]] auto cursor = VORNELIC_TRY(call.args.opt_string("cursor"));
  [[maybe_unused]] auto limit = VORNELIC_TRY(call.args.opt_u32("limit"));
  return needs_library(call, kBrowse);
}

CommandResult ids_action(CommandCall& call) {
  [[maybe_unused]] auto ids = VORNELIC_TRY(call.args.uuids("ids"));
  return needs_library(call, kActions);
}

CommandResult id_action(CommandCall& call, std::string_view feature) {
  [[maybe_unused]] auto id = VORNELIC_TRY(call.args.uuid("id"));
  return needs_library(call, feature);
}

}  // namespace

CommandResult library_asset_copy_image(CommandCall& call) { return id_action(call, kActions); }

CommandResult library_asset_export(CommandCall& call) {
  [[maybe_unused]] auto ids = VORNELIC_TRY(call.args.uuids("ids"));
  [[maybe_unused]] auto dest = VORNELIC_TRY(call.args.path("destDir"));
  return needs_library(call, "exporting");
}

CommandResult library_asset_purge(CommandCall& call) { return ids_action(call); }
CommandResult library_asset_restore(CommandCall& call) { return ids_action(call); }
CommandResult library_asset_reveal(CommandCall& call) { return id_action(call, kActions); }

CommandResult library_asset_set_favorite(CommandCall& call) {
  [[maybe_unused]] auto id = VORNELIC_TRY(call.args.uuid("id"));
  [[maybe_unused]] auto favorite = VORNELIC_TRY(call.args.boolean("favorite"));
  return needs_library(call, kActions);
}

CommandResult library_asset_set_video_thumbs(CommandCall& call) {
  [[maybe_unused]] auto id = VORNELIC_TRY(call.args.uuid("assetId"));
  [[maybe_unused]] auto payload = VORNELIC_TRY(call.args.record("payload", check_video_thumbs));
  return needs_library(call, "video thumbnails");
}

CommandResult library_asset_soft_delete(CommandCall& call) { return ids_action(call); }

CommandResult library_asset_thumbs(CommandCall& call) {
  auto texts = VORNELIC_TRY(call.args.strings("assetIds"));
  [[maybe_unused]] auto ids = VORNELIC_TRY(parse_uuid_list(texts));
  return needs_library(call, kBrowse);
}

CommandResult library_asset_view(CommandCall& call) { return id_action(call, kBrowse); }

CommandResult library_assets_buckets(CommandCall& call) {
  [[maybe_unused]] auto granularity = VORNELIC_TRY(call.args.enumeration("granularity", kGranularities));
  [[maybe_unused]] auto offset = VORNELIC_TRY(call.args.i32("viewerOffsetMinutes"));
  return needs_library(call, kBrowse);
}

CommandResult library_assets_in_bucket(CommandCall& call) {
  [[maybe_unused]] auto granularity = VORNELIC_TRY(call.args.enumeration("granularity", kGranularities));
  [[maybe_unused]] auto key = VORNELIC_TRY(call.args.string("bucketKey"));
  [[maybe_unused]] auto offset = VORNELIC_TRY(call.args.i32("viewerOffsetMinutes"));
  return needs_library(call, kBrowse);
}

CommandResult library_assets_missing_video_thumbs(CommandCall& call) { return needs_library(call, kBrowse); }

CommandResult library_assets_on_this_day(CommandCall& call) {
  [[maybe_unused]] auto offset = VORNELIC_TRY(call.args.i32("viewerOffsetMinutes"));
  [[maybe_unused]] auto month = VORNELIC_TRY(call.args.u8("month"));
  [[maybe_unused]] auto day = VORNELIC_TRY(call.args.u8("day"));
  [[maybe_unused]] auto before_year = VORNELIC_TRY(call.args.i32("beforeYear"));
  return needs_library(call, kBrowse);
}

CommandResult library_assets_page(CommandCall& call) { return page(call); }
CommandResult library_assets_page_deleted(CommandCall& call) { return page(call); }
CommandResult library_assets_page_recents(CommandCall& call) { return page(call); }

CommandResult library_settings_set(CommandCall& call) {
  auto key = VORNELIC_TRY(call.args.string("key"));
  auto value = VORNELIC_TRY(call.args.value("value"));
  auto library = call.state().library();
  if (!library) return fail(text_error(std::string(kNoLibraryOpen)));
  auto set = library->settings.set(*library->pool, oplog::SettingOps({*library->clock, library->op_device}), key,
                                   std::move(value));
  if (!set) return fail(text_error(set.error().display()));
  return Json(nullptr);
}

CommandResult library_stats(CommandCall& call) {
  auto library = call.state().library();
  if (!library) return fail(text_error(std::string(kNoLibraryOpen)));
  auto totals = library::stats::asset_totals(*library->pool, library->manifest);
  if (!totals) return fail(text_error(totals.error().display()));
  return Json::parse(totals->to_json());
}

}  // namespace vornelic::app::commands
