#include "app/commands/commands.h"
#include "app/commands/unbuilt.h"

#include <algorithm>

namespace vornelic::app {
namespace commands {
// The bodies of the built commands, in app/commands/<family>.cpp.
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
CommandResult app_theme_get(CommandCall& call);
CommandResult app_theme_remember(CommandCall& call);
CommandResult background_activity_report(CommandCall& call);
CommandResult background_yield_status(CommandCall& call);
CommandResult boot_handover(CommandCall& call);
CommandResult boot_quit(CommandCall& call);
CommandResult boot_report(CommandCall& call);
CommandResult boot_retry(CommandCall& call);
CommandResult boot_watch(CommandCall& call);
CommandResult clipboard_write_text(CommandCall& call);
CommandResult crash_reporting_dismiss_prompt(CommandCall& call);
CommandResult crash_reporting_get(CommandCall& call);
CommandResult crash_reporting_set(CommandCall& call);
CommandResult import_paths(CommandCall& call);
CommandResult job_cancel(CommandCall& call);
CommandResult library_adopt(CommandCall& call);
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
CommandResult library_create(CommandCall& call);
CommandResult library_maintenance_run(CommandCall& call);
CommandResult library_maintenance_run_if_due(CommandCall& call);
CommandResult library_maintenance_status(CommandCall& call);
CommandResult library_open_at(CommandCall& call);
CommandResult library_reaper_run_if_due(CommandCall& call);
CommandResult library_root_open(CommandCall& call);
CommandResult library_settings_get(CommandCall& call);
CommandResult library_settings_set(CommandCall& call);
CommandResult library_stats(CommandCall& call);
CommandResult library_status(CommandCall& call);
CommandResult library_sync_scan(CommandCall& call);
CommandResult library_sync_status(CommandCall& call);
CommandResult library_video_playback_cancel(CommandCall& call);
CommandResult library_video_playback_path(CommandCall& call);
CommandResult library_watch(CommandCall& call);
CommandResult map_cache_clear(CommandCall& call);
CommandResult map_pack_download(CommandCall& call);
CommandResult map_resource(CommandCall& call);
CommandResult map_storage_status(CommandCall& call);
CommandResult performance_get(CommandCall& call);
CommandResult performance_set(CommandCall& call);
CommandResult system_open_url(CommandCall& call);
CommandResult tags_library_list(CommandCall& call);
CommandResult thumb_storage_set_capacity(CommandCall& call);
CommandResult thumb_storage_status(CommandCall& call);
CommandResult thumbs_prefetch(CommandCall& call);
CommandResult update_check(CommandCall& call);
}  // namespace commands

namespace {

using namespace commands;

// Commands whose subsystem is not built: the feature, whether it needs the open
// library, and the arguments the real body will read, in its order.
constexpr std::string_view kPeople = "faces and people";
constexpr std::string_view kOcr = "text recognition";
constexpr std::string_view kSubject = "subject cut-out";
constexpr std::string_view kTags = "automatic tags";
constexpr std::string_view kEditor = "the photo editor";

constexpr std::string_view kOcrPacks[] = {"latin", "cjk", "cyrillic"};

constexpr ArgShape kString(std::string_view key) { return {key, ArgKind::string}; }
constexpr ArgShape kUuid(std::string_view key) { return {key, ArgKind::uuid}; }
constexpr ArgShape kChannel(std::string_view key) { return {key, ArgKind::channel}; }

constexpr std::span<const ArgShape> kNoArgs{};
constexpr ArgShape kById[] = {kString("id")};
constexpr ArgShape kByUuid[] = {kUuid("id")};
constexpr ArgShape kOnEvent[] = {kChannel("onEvent")};
constexpr ArgShape kScan[] = {kChannel("onEvent"), {"importedSinceUnixMs", ArgKind::opt_i64}};
constexpr ArgShape kIncludeHidden[] = {{"includeHidden", ArgKind::boolean}};

constexpr ArgShape kPeopleFromFaces[] = {{"faceIds", ArgKind::uuid_strings}, {"name", ArgKind::opt_string}};
constexpr ArgShape kPersonFaces[] = {kString("personId")};
constexpr ArgShape kPersonHide[] = {kString("id"), {"hidden", ArgKind::boolean}};
constexpr ArgShape kMergeArgs[] = {kString("src"), kString("dst")};
constexpr ArgShape kReassignFaces[] = {{"faceIds", ArgKind::uuid_strings}, kString("toPersonId")};
constexpr ArgShape kPersonRename[] = {kString("id"), kString("name")};
constexpr ArgShape kPersonCover[] = {kString("personId"), {"faceId", ArgKind::opt_string}};

constexpr ArgShape kOcrDownload[] = {{"packs", ArgKind::enumerations, kOcrPacks}, kChannel("onEvent")};
constexpr ArgShape kCutoutExport[] = {kUuid("id"), {"destDir", ArgKind::path}};
constexpr ArgShape kIdLocale[] = {kUuid("id"), kString("locale")};


constexpr ArgShape kSaveCopy[] = {kUuid("id"), {"stack", ArgKind::record, {}, check_edit_stack}, kChannel("onProgress")};
constexpr ArgShape kSetStack[] = {kUuid("id"), {"stack", ArgKind::record, {}, check_edit_stack}};
constexpr ArgShape kSourceRgba[] = {kUuid("id"), {"maxEdge", ArgKind::u32}};

constexpr bool kLibrary = true;  // "no library is currently open" comes first
constexpr bool kAnyTime = false;

constexpr Unbuilt kPeopleCreateFromFaces{kPeople, kLibrary, kPeopleFromFaces};
constexpr Unbuilt kPeopleById{kPeople, kLibrary, kById};
constexpr Unbuilt kPeopleOnEvent{kPeople, kLibrary, kOnEvent};
constexpr Unbuilt kPeopleFaces{kPeople, kLibrary, kPersonFaces};
constexpr Unbuilt kPeopleHide{kPeople, kLibrary, kPersonHide};
constexpr Unbuilt kPeopleIncludeHidden{kPeople, kLibrary, kIncludeHidden};
constexpr Unbuilt kPeopleMerge{kPeople, kLibrary, kMergeArgs};
constexpr Unbuilt kPeopleModelsDownload{"the face model download", kAnyTime, kOnEvent};
constexpr Unbuilt kPeopleNoArgs{kPeople, kLibrary, kNoArgs};
constexpr Unbuilt kPeoplePipelineInfo{kPeople, kAnyTime, kNoArgs};
constexpr Unbuilt kPeopleReassignFaces{kPeople, kLibrary, kReassignFaces};
constexpr Unbuilt kPeopleRename{kPeople, kLibrary, kPersonRename};
constexpr Unbuilt kPeopleSetCover{kPeople, kLibrary, kPersonCover};

constexpr Unbuilt kOcrById{kOcr, kLibrary, kByUuid};
constexpr Unbuilt kOcrModelsDownload{"the text recognition model download", kAnyTime, kOcrDownload};
constexpr Unbuilt kOcrScanRun{kOcr, kLibrary, kScan};
constexpr Unbuilt kOcrStatus{kOcr, kLibrary, kNoArgs};
constexpr Unbuilt kSubjectById{kSubject, kLibrary, kByUuid};
constexpr Unbuilt kSubjectCutoutExport{kSubject, kLibrary, kCutoutExport};
constexpr Unbuilt kSubjectModelsDownload{"the subject model download", kAnyTime, kOnEvent};
constexpr Unbuilt kSubjectModelsStatus{kSubject, kAnyTime, kNoArgs};
constexpr Unbuilt kTagsForAsset{kTags, kLibrary, kIdLocale};
constexpr Unbuilt kTagsModelsDownload{"the tag model download", kAnyTime, kOnEvent};
constexpr Unbuilt kTagsScanRun{kTags, kLibrary, kScan};
constexpr Unbuilt kTagsStatus{kTags, kLibrary, kNoArgs};
constexpr Unbuilt kMlLeaseStatus{"the analysis lease", kLibrary, kNoArgs};



constexpr Unbuilt kEditorById{kEditor, kLibrary, kByUuid};
constexpr Unbuilt kEditorSaveCopy{kEditor, kLibrary, kSaveCopy};
constexpr Unbuilt kEditorSetStack{kEditor, kLibrary, kSetStack};
constexpr Unbuilt kEditorSourceRgba{kEditor, kLibrary, kSourceRgba};


// Sorted by name for the exact look-up; the name must match byte for byte.
constexpr CommandEntry kCommands[] = {
    {"albums_add_assets", Runs::blocking, albums_add_assets},
    {"albums_assets_page", Runs::blocking, albums_assets_page},
    {"albums_create_manual", Runs::blocking, albums_create_manual},
    {"albums_create_smart", Runs::blocking, albums_create_smart},
    {"albums_delete", Runs::blocking, albums_delete},
    {"albums_geo_points", Runs::blocking, albums_geo_points},
    {"albums_list", Runs::blocking, albums_list},
    {"albums_meta", Runs::blocking, albums_meta},
    {"albums_remove_assets", Runs::blocking, albums_remove_assets},
    {"albums_rename", Runs::blocking, albums_rename},
    {"albums_search_query", Runs::blocking, albums_search_query},
    {"albums_search_tags", Runs::blocking, albums_search_tags},
    {"albums_set_cover", Runs::blocking, albums_set_cover},
    {"albums_set_position", Runs::blocking, albums_set_position},
    {"albums_set_sort_order", Runs::blocking, albums_set_sort_order},
    {"albums_smart_count", Runs::blocking, albums_smart_count},
    {"albums_smart_page", Runs::blocking, albums_smart_page},
    {"app_theme_get", Runs::main, app_theme_get},
    {"app_theme_remember", Runs::serial, app_theme_remember},
    {"background_activity_report", Runs::main, background_activity_report},
    {"background_yield_status", Runs::main, background_yield_status},
    {"boot_handover", Runs::main, boot_handover},
    {"boot_quit", Runs::main, boot_quit},
    {"boot_report", Runs::main, boot_report},
    {"boot_retry", Runs::main, boot_retry},
    {"boot_watch", Runs::main, boot_watch},
    {"clipboard_write_text", Runs::task, clipboard_write_text},
    {"crash_reporting_dismiss_prompt", Runs::serial, crash_reporting_dismiss_prompt},
    {"crash_reporting_get", Runs::main, crash_reporting_get},
    {"crash_reporting_set", Runs::serial, crash_reporting_set},
    {"editor_get_stack", Runs::task, unbuilt<kEditorById>},
    {"editor_revert", Runs::task, unbuilt<kEditorById>},
    {"editor_save_copy", Runs::task, unbuilt<kEditorSaveCopy>},
    {"editor_set_stack", Runs::task, unbuilt<kEditorSetStack>},
    {"editor_source_rgba", Runs::task, unbuilt<kEditorSourceRgba>},
    {"import_paths", Runs::blocking, import_paths},
    {"job_cancel", Runs::main, job_cancel},
    {"library_adopt", Runs::blocking, library_adopt},
    {"library_asset_copy_image", Runs::blocking, library_asset_copy_image},
    {"library_asset_export", Runs::blocking, library_asset_export},
    {"library_asset_purge", Runs::blocking, library_asset_purge},
    {"library_asset_restore", Runs::blocking, library_asset_restore},
    {"library_asset_reveal", Runs::blocking, library_asset_reveal},
    {"library_asset_set_favorite", Runs::blocking, library_asset_set_favorite},
    {"library_asset_set_video_thumbs", Runs::blocking, library_asset_set_video_thumbs},
    {"library_asset_soft_delete", Runs::blocking, library_asset_soft_delete},
    {"library_asset_thumbs", Runs::blocking, library_asset_thumbs},
    {"library_asset_view", Runs::blocking, library_asset_view},
    {"library_assets_buckets", Runs::blocking, library_assets_buckets},
    {"library_assets_in_bucket", Runs::blocking, library_assets_in_bucket},
    {"library_assets_missing_video_thumbs", Runs::blocking, library_assets_missing_video_thumbs},
    {"library_assets_on_this_day", Runs::blocking, library_assets_on_this_day},
    {"library_assets_page", Runs::blocking, library_assets_page},
    {"library_assets_page_deleted", Runs::blocking, library_assets_page_deleted},
    {"library_assets_page_recents", Runs::blocking, library_assets_page_recents},
    {"library_create", Runs::blocking, library_create},
    {"library_maintenance_run", Runs::blocking, library_maintenance_run},
    {"library_maintenance_run_if_due", Runs::blocking, library_maintenance_run_if_due},
    {"library_maintenance_status", Runs::main, library_maintenance_status},
    {"library_open_at", Runs::blocking, library_open_at},
    {"library_reaper_run_if_due", Runs::blocking, library_reaper_run_if_due},
    {"library_root_open", Runs::blocking, library_root_open},
    {"library_settings_get", Runs::main, library_settings_get},
    {"library_settings_set", Runs::blocking, library_settings_set},
    {"library_stats", Runs::blocking, library_stats},
    {"library_status", Runs::blocking, library_status},
    {"library_sync_scan", Runs::blocking, library_sync_scan},
    {"library_sync_status", Runs::blocking, library_sync_status},
    {"library_video_playback_cancel", Runs::main, library_video_playback_cancel},
    {"library_video_playback_path", Runs::blocking, library_video_playback_path},
    {"library_watch", Runs::blocking, library_watch},
    {"map_cache_clear", Runs::blocking, map_cache_clear},
    {"map_pack_download", Runs::blocking, map_pack_download},
    {"map_resource", Runs::blocking, map_resource},
    {"map_storage_status", Runs::blocking, map_storage_status},
    {"ml_lease_status", Runs::task, unbuilt<kMlLeaseStatus>},
    {"ocr_asset_texts", Runs::task, unbuilt<kOcrById>},
    {"ocr_models_download", Runs::task, unbuilt<kOcrModelsDownload>},
    {"ocr_recognize_asset", Runs::task, unbuilt<kOcrById>},
    {"ocr_scan_run", Runs::task, unbuilt<kOcrScanRun>},
    {"ocr_status", Runs::task, unbuilt<kOcrStatus>},
    {"people_create_from_faces", Runs::task, unbuilt<kPeopleCreateFromFaces>},
    {"people_delete", Runs::task, unbuilt<kPeopleById>},
    {"people_face_crops_backfill", Runs::task, unbuilt<kPeopleOnEvent>},
    {"people_faces", Runs::task, unbuilt<kPeopleFaces>},
    {"people_get", Runs::task, unbuilt<kPeopleById>},
    {"people_hide", Runs::task, unbuilt<kPeopleHide>},
    {"people_list", Runs::task, unbuilt<kPeopleIncludeHidden>},
    {"people_merge", Runs::task, unbuilt<kPeopleMerge>},
    {"people_models_download", Runs::task, unbuilt<kPeopleModelsDownload>},
    {"people_pending_count", Runs::task, unbuilt<kPeopleNoArgs>},
    {"people_pipeline_info", Runs::main, unbuilt<kPeoplePipelineInfo>},
    {"people_processing_status", Runs::main, unbuilt<kPeopleNoArgs>},
    {"people_reassign_faces", Runs::task, unbuilt<kPeopleReassignFaces>},
    {"people_rename", Runs::task, unbuilt<kPeopleRename>},
    {"people_rescan", Runs::task, unbuilt<kPeopleNoArgs>},
    {"people_rescan_full", Runs::task, unbuilt<kPeopleNoArgs>},
    {"people_scan_run", Runs::task, unbuilt<kPeopleNoArgs>},
    {"people_set_cover", Runs::task, unbuilt<kPeopleSetCover>},
    {"people_ties", Runs::task, unbuilt<kPeopleIncludeHidden>},
    {"performance_get", Runs::main, performance_get},
    {"performance_set", Runs::serial, performance_set},
    {"subject_cutout_copy", Runs::task, unbuilt<kSubjectById>},
    {"subject_cutout_export", Runs::task, unbuilt<kSubjectCutoutExport>},
    {"subject_detect", Runs::task, unbuilt<kSubjectById>},
    {"subject_mask", Runs::task, unbuilt<kSubjectById>},
    {"subject_models_download", Runs::task, unbuilt<kSubjectModelsDownload>},
    {"subject_models_status", Runs::task, unbuilt<kSubjectModelsStatus>},
    {"system_open_url", Runs::blocking, system_open_url},
    {"tags_for_asset", Runs::task, unbuilt<kTagsForAsset>},
    {"tags_library_list", Runs::blocking, tags_library_list},
    {"tags_models_download", Runs::task, unbuilt<kTagsModelsDownload>},
    {"tags_scan_run", Runs::task, unbuilt<kTagsScanRun>},
    {"tags_status", Runs::task, unbuilt<kTagsStatus>},
    {"thumb_storage_set_capacity", Runs::blocking, thumb_storage_set_capacity},
    {"thumb_storage_status", Runs::blocking, thumb_storage_status},
    {"thumbs_prefetch", Runs::blocking, thumbs_prefetch},
    {"update_check", Runs::blocking, update_check},
};

static_assert(std::size(kCommands) == 118);
static_assert(std::ranges::is_sorted(kCommands, {}, &CommandEntry::name));

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

}  // namespace vornelic::app
