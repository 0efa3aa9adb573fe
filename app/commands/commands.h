#pragma once
// The bodies of every IPC command, one file per command family under
// app/commands/. Each decodes its arguments in table order, calls one core
// function and encodes the reply.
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

// app/commands/app.cpp
CommandResult app_theme_get(CommandCall& call);
CommandResult app_theme_remember(CommandCall& call);
CommandResult job_cancel(CommandCall& call);
CommandResult library_settings_get(CommandCall& call);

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

// app/commands/ml.cpp
CommandResult ml_lease_status(CommandCall& call);

// app/commands/thumbs.cpp
CommandResult library_video_playback_cancel(CommandCall& call);
CommandResult library_video_playback_path(CommandCall& call);
CommandResult thumb_storage_set_capacity(CommandCall& call);
CommandResult thumb_storage_status(CommandCall& call);
CommandResult thumbs_prefetch(CommandCall& call);

// app/commands/import.cpp
CommandResult import_paths(CommandCall& call);
CommandResult library_adopt(CommandCall& call);

// app/commands/assets.cpp
CommandResult library_asset_copy_image(CommandCall& call);
CommandResult library_asset_export(CommandCall& call);
CommandResult library_asset_purge(CommandCall& call);
CommandResult library_asset_restore(CommandCall& call);
CommandResult library_asset_reveal(CommandCall& call);
CommandResult library_asset_set_favorite(CommandCall& call);
CommandResult library_asset_set_video_thumbs(CommandCall& call);
CommandResult library_asset_soft_delete(CommandCall& call);
CommandResult library_asset_thumbs(CommandCall& call);
CommandResult library_asset_view(CommandCall& call);
CommandResult library_assets_buckets(CommandCall& call);
CommandResult library_assets_in_bucket(CommandCall& call);
CommandResult library_assets_missing_video_thumbs(CommandCall& call);
CommandResult library_assets_on_this_day(CommandCall& call);
CommandResult library_assets_page(CommandCall& call);
CommandResult library_assets_page_deleted(CommandCall& call);
CommandResult library_assets_page_recents(CommandCall& call);
CommandResult library_settings_set(CommandCall& call);
CommandResult library_stats(CommandCall& call);

// app/commands/sync.cpp
CommandResult library_sync_scan(CommandCall& call);
CommandResult library_sync_status(CommandCall& call);
CommandResult library_watch(CommandCall& call);

// app/commands/albums.cpp
CommandResult albums_add_assets(CommandCall& call);
CommandResult albums_assets_page(CommandCall& call);
CommandResult albums_create_manual(CommandCall& call);
CommandResult albums_create_smart(CommandCall& call);
CommandResult albums_delete(CommandCall& call);
CommandResult albums_geo_points(CommandCall& call);
CommandResult albums_list(CommandCall& call);
CommandResult albums_meta(CommandCall& call);
CommandResult albums_remove_assets(CommandCall& call);
CommandResult albums_rename(CommandCall& call);
CommandResult albums_search_query(CommandCall& call);
CommandResult albums_search_tags(CommandCall& call);
CommandResult albums_set_cover(CommandCall& call);
CommandResult albums_set_position(CommandCall& call);
CommandResult albums_set_sort_order(CommandCall& call);
CommandResult albums_smart_count(CommandCall& call);
CommandResult albums_smart_page(CommandCall& call);
CommandResult map_cache_clear(CommandCall& call);
CommandResult map_pack_download(CommandCall& call);
CommandResult map_resource(CommandCall& call);
CommandResult map_storage_status(CommandCall& call);

// app/commands/editor.cpp
CommandResult editor_get_stack(CommandCall& call);
CommandResult editor_revert(CommandCall& call);
CommandResult editor_save_copy(CommandCall& call);
CommandResult editor_set_stack(CommandCall& call);
CommandResult editor_source_rgba(CommandCall& call);

// app/commands/people.cpp
CommandResult people_create_from_faces(CommandCall& call);
CommandResult people_delete(CommandCall& call);
CommandResult people_face_crops_backfill(CommandCall& call);
CommandResult people_faces(CommandCall& call);
CommandResult people_get(CommandCall& call);
CommandResult people_hide(CommandCall& call);
CommandResult people_list(CommandCall& call);
CommandResult people_merge(CommandCall& call);
CommandResult people_models_download(CommandCall& call);
CommandResult people_pending_count(CommandCall& call);
CommandResult people_pipeline_info(CommandCall& call);
CommandResult people_processing_status(CommandCall& call);
CommandResult people_reassign_faces(CommandCall& call);
CommandResult people_rename(CommandCall& call);
CommandResult people_rescan(CommandCall& call);
CommandResult people_rescan_full(CommandCall& call);
CommandResult people_scan_run(CommandCall& call);
CommandResult people_set_cover(CommandCall& call);
CommandResult people_ties(CommandCall& call);

// app/commands/tags.cpp
CommandResult clipboard_write_text(CommandCall& call);
CommandResult ocr_asset_texts(CommandCall& call);
CommandResult ocr_models_download(CommandCall& call);
CommandResult ocr_recognize_asset(CommandCall& call);
CommandResult ocr_scan_run(CommandCall& call);
CommandResult ocr_status(CommandCall& call);
CommandResult subject_cutout_copy(CommandCall& call);
CommandResult subject_cutout_export(CommandCall& call);
CommandResult subject_detect(CommandCall& call);
CommandResult subject_mask(CommandCall& call);
CommandResult subject_models_download(CommandCall& call);
CommandResult subject_models_status(CommandCall& call);
CommandResult tags_for_asset(CommandCall& call);
CommandResult tags_library_list(CommandCall& call);
CommandResult tags_models_download(CommandCall& call);
CommandResult tags_scan_run(CommandCall& call);
CommandResult tags_status(CommandCall& call);

}  // namespace vornelic::app::commands
