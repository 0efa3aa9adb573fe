#pragma once
// The bodies of the IPC commands whose subsystem is built, one file per command
// family under app/commands/. Each decodes its arguments in table order, calls one
// core function and encodes the reply. The others are rows of data in the command
// table (app/commands/unbuilt.h).
#include "app/dispatcher.h"

namespace vornelic::app::commands {

// app/commands/library_boot.cpp
CommandResult library_create(CommandCall& call);
CommandResult library_open_at(CommandCall& call);
CommandResult library_root_open(CommandCall& call);
CommandResult library_status(CommandCall& call);

// app/commands/maintenance.cpp
CommandResult library_maintenance_run(CommandCall& call);
CommandResult library_maintenance_run_if_due(CommandCall& call);
CommandResult library_maintenance_status(CommandCall& call);
CommandResult library_reaper_run_if_due(CommandCall& call);

// app/commands/network_sync.cpp
CommandResult library_sync_scan(CommandCall& call);
CommandResult library_sync_status(CommandCall& call);
CommandResult library_watch(CommandCall& call);

// app/commands/app.cpp
CommandResult app_theme_get(CommandCall& call);
CommandResult app_theme_remember(CommandCall& call);
CommandResult job_cancel(CommandCall& call);
CommandResult library_settings_get(CommandCall& call);

// app/commands/video_playback.cpp
CommandResult library_video_playback_cancel(CommandCall& call);
CommandResult library_video_playback_path(CommandCall& call);

// app/commands/crash_reporting.cpp
CommandResult crash_reporting_dismiss_prompt(CommandCall& call);
CommandResult crash_reporting_get(CommandCall& call);
CommandResult crash_reporting_set(CommandCall& call);

// app/commands/boot.cpp
CommandResult boot_handover(CommandCall& call);
CommandResult boot_quit(CommandCall& call);
CommandResult boot_report(CommandCall& call);
CommandResult boot_retry(CommandCall& call);
CommandResult boot_watch(CommandCall& call);

// app/commands/performance.cpp
CommandResult performance_get(CommandCall& call);
CommandResult performance_set(CommandCall& call);

// app/commands/background.cpp
CommandResult background_activity_report(CommandCall& call);
CommandResult background_yield_status(CommandCall& call);

// app/commands/update_check.cpp
CommandResult update_check(CommandCall& call);

// app/commands/system.cpp
CommandResult system_open_url(CommandCall& call);

// app/commands/assets.cpp
CommandResult library_asset_purge(CommandCall& call);
CommandResult library_asset_restore(CommandCall& call);
CommandResult library_asset_set_favorite(CommandCall& call);
CommandResult library_asset_soft_delete(CommandCall& call);
CommandResult library_asset_thumbs(CommandCall& call);
CommandResult library_asset_view(CommandCall& call);
CommandResult library_assets_buckets(CommandCall& call);
CommandResult library_assets_in_bucket(CommandCall& call);
CommandResult library_assets_on_this_day(CommandCall& call);
CommandResult library_assets_page(CommandCall& call);
CommandResult library_assets_page_deleted(CommandCall& call);
CommandResult library_assets_page_recents(CommandCall& call);
CommandResult library_settings_set(CommandCall& call);
CommandResult library_stats(CommandCall& call);

// app/commands/thumbs.cpp
CommandResult library_asset_set_video_thumbs(CommandCall& call);
CommandResult library_assets_missing_video_thumbs(CommandCall& call);
CommandResult thumb_storage_set_capacity(CommandCall& call);
CommandResult thumb_storage_status(CommandCall& call);
CommandResult thumbs_prefetch(CommandCall& call);

// app/commands/import.cpp
CommandResult import_paths(CommandCall& call);
CommandResult library_adopt(CommandCall& call);

// app/commands/asset_actions.cpp
CommandResult library_asset_copy_image(CommandCall& call);
CommandResult library_asset_export(CommandCall& call);
CommandResult library_asset_reveal(CommandCall& call);

// app/commands/albums.cpp
CommandResult albums_add_assets(CommandCall& call);
CommandResult albums_assets_page(CommandCall& call);
CommandResult albums_create_manual(CommandCall& call);
CommandResult albums_delete(CommandCall& call);
CommandResult albums_list(CommandCall& call);
CommandResult albums_meta(CommandCall& call);
CommandResult albums_remove_assets(CommandCall& call);
CommandResult albums_rename(CommandCall& call);
CommandResult albums_set_cover(CommandCall& call);
CommandResult albums_set_position(CommandCall& call);
CommandResult albums_set_sort_order(CommandCall& call);

// app/commands/tags.cpp
CommandResult clipboard_write_text(CommandCall& call);

// app/commands/map.cpp
CommandResult albums_geo_points(CommandCall& call);
CommandResult map_cache_clear(CommandCall& call);
CommandResult map_pack_download(CommandCall& call);
CommandResult map_resource(CommandCall& call);
CommandResult map_storage_status(CommandCall& call);

// app/commands/search.cpp
CommandResult albums_create_smart(CommandCall& call);
CommandResult albums_search_query(CommandCall& call);
CommandResult albums_search_tags(CommandCall& call);
CommandResult albums_smart_count(CommandCall& call);
CommandResult albums_smart_page(CommandCall& call);
CommandResult tags_library_list(CommandCall& call);

}  // namespace vornelic::app::commands
