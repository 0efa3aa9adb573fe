/*
 * Builds the constant table that ties each command name to where it runs, the arguments it takes
 * and the function that carries it out. The shapes come first, then one macro list of rows, which
 * is expanded twice: once to declare the bodies in the commands namespace, once to fill the table
 * with their addresses. Compile-time checks then hold the table to its order and its shapes, and
 * command_table hands out a view of it. A new command therefore needs a row at its sorted place, a
 * shape whose keys match what its body reads, and a body of the same name.
 */
#include "app/commands/commands.h"

#include <algorithm>

namespace vornelic::app {
namespace {

using namespace commands;

// Argument shapes, shared by the rows that read the same arguments.
constexpr ArgShape kString(std::string_view key) { return {key, ArgKind::string}; }
// Shape for an id declared as a uuid. The album rows use kString for their ids instead, because
// their bodies parse the text themselves after opening the library.
constexpr ArgShape kUuid(std::string_view key) { return {key, ArgKind::uuid}; }
constexpr ArgShape kChannel(std::string_view key) { return {key, ArgKind::channel}; }
constexpr ArgShape kStrings(std::string_view key) { return {key, ArgKind::strings}; }
constexpr ArgShape kBool(std::string_view key) { return {key, ArgKind::boolean}; }
constexpr ArgShape kI32(std::string_view key) { return {key, ArgKind::i32}; }
constexpr ArgShape kI64(std::string_view key) { return {key, ArgKind::i64}; }
// A value shape carries neither names nor a reader, so the table says nothing about what the JSON
// holds inside; a rule's inner form, for one, is not described here.
constexpr ArgShape kValue(std::string_view key) { return {key, ArgKind::value}; }
constexpr ArgShape kOptString(std::string_view key) { return {key, ArgKind::opt_string}; }
// The shape holds a span over the names, not a copy, so the array passed in has to outlive the
// table; kBootStepNames, an inline constexpr array, does.
constexpr ArgShape kEnum(std::string_view key, std::span<const std::string_view> names) {
  return {key, ArgKind::enumeration, names};
}

// A span rather than an array like its neighbours, because C++ has no zero-length arrays.
constexpr std::span<const ArgShape> kNoArgs{};
// Hands the id over as text. albums_meta and albums_delete parse it only after opening the
// library, so a failure to open is reported ahead of a malformed id.
constexpr ArgShape kById[] = {kString("id")};
constexpr ArgShape kByUuid[] = {kUuid("id")};
constexpr ArgShape kByUuids[] = {{"ids", ArgKind::uuids}};
constexpr ArgShape kOnEvent[] = {kChannel("onEvent")};
constexpr ArgShape kPage[] = {kOptString("cursor"), {"limit", ArgKind::opt_u32}};
constexpr ArgShape kPath[] = {{"path", ArgKind::path}};
// Fixes the key to mode and leaves the names open, so the theme, adopt and performance rows can
// each bring their own word list.
constexpr ArgShape kMode(std::span<const std::string_view> names) { return kEnum("mode", names); }

// Add and remove share this shape since both bodies run change_members, which reads albumId and
// then assetIds. The asset ids stay plain strings here because that helper parses them after
// opening the library.
constexpr ArgShape kAlbumMembers[] = {kString("albumId"), kStrings("assetIds")};
constexpr ArgShape kAlbumPage[] = {kString("albumId"), kOptString("cursor"), {"limit", ArgKind::opt_u32}};
constexpr ArgShape kName[] = {kString("name")};
constexpr ArgShape kSmartCreate[] = {kString("name"), kValue("rule")};
constexpr ArgShape kRename[] = {kString("id"), kString("name")};
constexpr ArgShape kQuery[] = {kString("query")};
constexpr ArgShape kLabels[] = {kStrings("labels")};
constexpr ArgShape kCover[] = {kString("albumId"), kString("assetId")};
// position and, below, sortOrder are i64 to match the args.i64 reads in albums_set_position and
// albums_set_sort_order; a narrower kind here would disagree with them.
constexpr ArgShape kPosition[] = {kString("albumId"), kString("assetId"), kI64("position")};
constexpr ArgShape kSortOrder[] = {kString("id"), kI64("sortOrder")};
constexpr ArgShape kRule[] = {kValue("rule")};
constexpr ArgShape kRulePage[] = {kValue("rule"), kOptString("cursor"), {"limit", ArgKind::opt_u32}};
// kThemeNames is also what app_theme_remember passes to args.enumeration, and the index found
// there is cast to ThemeMode, so the shape and the body have to use the same array.
constexpr ArgShape kTheme[] = {kMode(kThemeNames)};
constexpr ArgShape kBusy[] = {kBool("busy")};
// The empty braces fill the names slot, so that check_step_report lands in the reader slot behind
// it. The step shape lists all five boot steps, while BootState::apply_report is declared to
// accept only starting and load_library_data; migrate_database, for one, fits the shape although
// apply_report does not take it.
constexpr ArgShape kBootReport[] = {kEnum("step", kBootStepNames), {"report", ArgKind::record, {}, check_step_report}};
constexpr ArgShape kText[] = {kString("text")};
constexpr ArgShape kEnabled[] = {kBool("enabled")};
// This shape and kAdopt end in the same three arguments, importerOffsetMinutes, onEvent and runId;
// kAdopt puts path and mode before them where this one puts paths.
constexpr ArgShape kImport[] = {kStrings("paths"), kI32("importerOffsetMinutes"), kChannel("onEvent"),
                                kOptString("runId")};
// runId belongs to the import kind: job_cancel does not read it for the others.
constexpr ArgShape kJobCancel[] = {kEnum("kind", kJobKindNames), kOptString("runId")};
constexpr ArgShape kAdopt[] = {{"path", ArgKind::path}, kMode(kAdoptModes), kI32("importerOffsetMinutes"),
                               kChannel("onEvent"), kOptString("runId")};
constexpr ArgShape kExport[] = {{"ids", ArgKind::uuids}, {"destDir", ArgKind::path}};
constexpr ArgShape kFavorite[] = {kUuid("id"), kBool("favorite")};
constexpr ArgShape kVideoThumbs[] = {kUuid("assetId"), kValue("payload")};
constexpr ArgShape kThumbs[] = {kStrings("assetIds")};
constexpr ArgShape kBuckets[] = {kEnum("granularity", kGranularities), kI32("viewerOffsetMinutes")};
constexpr ArgShape kInBucket[] = {kEnum("granularity", kGranularities), kString("bucketKey"),
                                  kI32("viewerOffsetMinutes")};
constexpr ArgShape kOnThisDay[] = {kI32("viewerOffsetMinutes"), {"month", ArgKind::u8}, {"day", ArgKind::u8},
                                   kI32("beforeYear")};
constexpr ArgShape kCreate[] = {{"path", ArgKind::opt_path}};
constexpr ArgShape kSettingsGet[] = {kString("key")};
constexpr ArgShape kSettingsSet[] = {kString("key"), kValue("value")};
constexpr ArgShape kFolderPass[] = {kI32("importerOffsetMinutes"), kChannel("onEvent")};
constexpr ArgShape kResource[] = {kString("path")};
constexpr ArgShape kPerformance[] = {kMode(kPerformanceModes)};
constexpr ArgShape kUrl[] = {kString("url")};
constexpr ArgShape kLibraryTags[] = {kString("locale"), kStrings("selected")};
// Byte counts need the 64-bit kind: 32 bits end at 4294967295, just under 4 GiB.
constexpr ArgShape kCapacity[] = {{"capacityBytes", ArgKind::u64}};
constexpr ArgShape kPaths[] = {kStrings("paths")};

// Shared by ocr_scan_run and tags_scan_run. The time is 64 bits wide because Unix milliseconds
// outgrow 32: a signed 32-bit count would end at 2147483647 ms, less than 25 days after the epoch.
constexpr ArgShape kScan[] = {kChannel("onEvent"), {"importedSinceUnixMs", ArgKind::opt_i64}};
constexpr ArgShape kIncludeHidden[] = {kBool("includeHidden")};
constexpr ArgShape kPeopleFromFaces[] = {{"faceIds", ArgKind::uuid_strings}, kOptString("name")};
constexpr ArgShape kPersonFaces[] = {kString("personId"), kOptString("cursor"), {"limit", ArgKind::opt_u32}};
constexpr ArgShape kPersonHide[] = {kString("id"), kBool("hidden")};
constexpr ArgShape kMergeArgs[] = {kString("src"), kString("dst")};
constexpr ArgShape kReassignFaces[] = {{"faceIds", ArgKind::uuid_strings}, kString("toPersonId")};
constexpr ArgShape kPersonCover[] = {kString("personId"), kOptString("faceId")};
// For enumerations the third slot holds the permitted names, and no reader follows: the packs are
// picked from kOcrPackNames.
constexpr ArgShape kOcrDownload[] = {{"packs", ArgKind::enumerations, kOcrPackNames}, kChannel("onEvent")};
constexpr ArgShape kCutoutExport[] = {kUuid("id"), {"destDir", ArgKind::path}};
constexpr ArgShape kIdLocale[] = {kUuid("id"), kString("locale")};
// Here the channel's key is onProgress, where the other channel shapes say onEvent. The reader
// check_edit_stack is the same one kSetStack names, so both commands hold a stack to the same
// check.
constexpr ArgShape kSaveCopy[] = {kUuid("id"), {"stack", ArgKind::record, {}, check_edit_stack}, kChannel("onProgress")};
constexpr ArgShape kSetStack[] = {kUuid("id"), {"stack", ArgKind::record, {}, check_edit_stack}};
constexpr ArgShape kSourceRgba[] = {kUuid("id"), {"maxEdge", ArgKind::u32}};

// Every command, sorted by name (the look-up is exact, byte for byte): its
// name, where it runs, the arguments its body reads in that order, and its
// body in app/commands/<family>.cpp. The page's map (frontend/src/lib/ipc/commands.ts) is checked
// against these rows.
#define VORNELIC_COMMANDS(BUILT)                                            \
  BUILT(albums_add_assets, blocking, kAlbumMembers)                          \
  BUILT(albums_assets_page, blocking, kAlbumPage)                            \
  BUILT(albums_create_manual, blocking, kName)                               \
  BUILT(albums_create_smart, blocking, kSmartCreate)                         \
  BUILT(albums_delete, blocking, kById)                                      \
  BUILT(albums_geo_points, blocking, kNoArgs)                                \
  BUILT(albums_list, blocking, kNoArgs)                                      \
  BUILT(albums_meta, blocking, kById)                                        \
  BUILT(albums_remove_assets, blocking, kAlbumMembers)                       \
  BUILT(albums_rename, blocking, kRename)                                    \
  BUILT(albums_search_query, blocking, kQuery)                               \
  BUILT(albums_search_tags, blocking, kLabels)                               \
  BUILT(albums_set_cover, blocking, kCover)                                  \
  BUILT(albums_set_position, blocking, kPosition)                            \
  BUILT(albums_set_sort_order, blocking, kSortOrder)                         \
  BUILT(albums_smart_count, blocking, kRule)                                 \
  BUILT(albums_smart_page, blocking, kRulePage)                              \
  BUILT(app_theme_get, main, kNoArgs)                                        \
  BUILT(app_theme_remember, serial, kTheme)                                  \
  BUILT(background_activity_report, main, kBusy)                             \
  BUILT(background_yield_status, main, kNoArgs)                              \
  BUILT(boot_handover, main, kNoArgs)                                        \
  BUILT(boot_quit, main, kNoArgs)                                            \
  BUILT(boot_report, main, kBootReport)                                      \
  BUILT(boot_retry, main, kNoArgs)                                           \
  BUILT(boot_watch, main, kOnEvent)                                          \
  BUILT(clipboard_write_text, task, kText)                                   \
  BUILT(crash_reporting_dismiss_prompt, serial, kNoArgs)                     \
  BUILT(crash_reporting_get, main, kNoArgs)                                  \
  BUILT(crash_reporting_set, serial, kEnabled)                               \
  BUILT(editor_get_stack, blocking, kByUuid)                                 \
  BUILT(editor_revert, blocking, kByUuid)                                    \
  BUILT(editor_save_copy, save_copy, kSaveCopy)                              \
  BUILT(editor_set_stack, blocking, kSetStack)                               \
  BUILT(editor_source_rgba, blocking, kSourceRgba)                           \
  BUILT(import_paths, imports, kImport)                                      \
  BUILT(job_cancel, main, kJobCancel)                                        \
  BUILT(library_adopt, imports, kAdopt)                                      \
  BUILT(library_asset_copy_image, blocking, kByUuid)                         \
  BUILT(library_asset_export, blocking, kExport)                             \
  BUILT(library_asset_purge, blocking, kByUuids)                             \
  BUILT(library_asset_restore, blocking, kByUuids)                           \
  BUILT(library_asset_reveal, blocking, kByUuid)                             \
  BUILT(library_asset_set_favorite, blocking, kFavorite)                     \
  BUILT(library_asset_set_video_thumbs, blocking, kVideoThumbs)              \
  BUILT(library_asset_soft_delete, blocking, kByUuids)                       \
  BUILT(library_asset_thumbs, blocking, kThumbs)                             \
  BUILT(library_asset_view, blocking, kByUuid)                               \
  BUILT(library_assets_buckets, blocking, kBuckets)                          \
  BUILT(library_assets_count_deleted, blocking, kNoArgs)                     \
  BUILT(library_assets_in_bucket, blocking, kInBucket)                       \
  BUILT(library_assets_missing_video_thumbs, blocking, kNoArgs)              \
  BUILT(library_assets_on_this_day, blocking, kOnThisDay)                    \
  BUILT(library_assets_page, blocking, kPage)                                \
  BUILT(library_assets_page_deleted, blocking, kPage)                        \
  BUILT(library_assets_page_recents, blocking, kPage)                        \
  BUILT(library_create, blocking, kCreate)                                   \
  BUILT(library_maintenance_run, blocking, kNoArgs)                          \
  BUILT(library_maintenance_run_if_due, blocking, kNoArgs)                   \
  BUILT(library_maintenance_status, main, kNoArgs)                           \
  BUILT(library_open_at, blocking, kPath)                                    \
  BUILT(library_reaper_run_if_due, blocking, kNoArgs)                        \
  BUILT(library_root_open, blocking, kNoArgs)                                \
  BUILT(library_settings_get, main, kSettingsGet)                            \
  BUILT(library_settings_set, blocking, kSettingsSet)                        \
  BUILT(library_stats, blocking, kNoArgs)                                    \
  BUILT(library_status, blocking, kNoArgs)                                   \
  BUILT(library_sync_scan, library_scan, kFolderPass)                        \
  BUILT(library_sync_status, blocking, kNoArgs)                              \
  BUILT(library_video_playback_cancel, main, kByUuid)                        \
  BUILT(library_video_playback_path, playback, kByUuid)                      \
  BUILT(library_watch, watch, kFolderPass)                                   \
  BUILT(map_cache_clear, blocking, kNoArgs)                                  \
  BUILT(map_pack_download, downloads, kOnEvent)                              \
  BUILT(map_resource, blocking, kResource)                                   \
  BUILT(map_storage_status, blocking, kNoArgs)                               \
  BUILT(ml_lease_status, blocking, kNoArgs)                                  \
  BUILT(ocr_asset_texts, blocking, kByUuid)                                  \
  BUILT(ocr_models_download, downloads, kOcrDownload)                        \
  BUILT(ocr_recognize_asset, blocking, kByUuid)                              \
  BUILT(ocr_scan_run, text, kScan)                                           \
  BUILT(ocr_status, blocking, kNoArgs)                                       \
  BUILT(people_create_from_faces, blocking, kPeopleFromFaces)                \
  BUILT(people_delete, blocking, kById)                                      \
  BUILT(people_face_crops_backfill, face_crops, kOnEvent)                    \
  BUILT(people_faces, blocking, kPersonFaces)                                \
  BUILT(people_get, blocking, kById)                                         \
  BUILT(people_hide, blocking, kPersonHide)                                  \
  BUILT(people_list, blocking, kIncludeHidden)                               \
  BUILT(people_merge, blocking, kMergeArgs)                                  \
  BUILT(people_models_download, downloads, kOnEvent)                         \
  BUILT(people_pending_count, blocking, kNoArgs)                             \
  BUILT(people_pipeline_info, main, kNoArgs)                                 \
  BUILT(people_processing_status, main, kNoArgs)                             \
  BUILT(people_reassign_faces, blocking, kReassignFaces)                     \
  BUILT(people_rename, blocking, kRename)                                    \
  BUILT(people_rescan, faces, kNoArgs)                                       \
  BUILT(people_rescan_full, faces, kNoArgs)                                  \
  BUILT(people_scan_run, faces, kNoArgs)                                     \
  BUILT(people_set_cover, blocking, kPersonCover)                            \
  BUILT(people_ties, blocking, kIncludeHidden)                               \
  BUILT(performance_get, main, kNoArgs)                                      \
  BUILT(performance_set, serial, kPerformance)                               \
  BUILT(subject_cutout_copy, blocking, kByUuid)                              \
  BUILT(subject_cutout_export, blocking, kCutoutExport)                      \
  BUILT(subject_detect, blocking, kByUuid)                                   \
  BUILT(subject_mask, blocking, kByUuid)                                     \
  BUILT(subject_models_download, downloads, kOnEvent)                        \
  BUILT(subject_models_status, blocking, kNoArgs)                            \
  BUILT(system_open_url, blocking, kUrl)                                     \
  BUILT(tags_for_asset, blocking, kIdLocale)                                 \
  BUILT(tags_library_list, blocking, kLibraryTags)                           \
  BUILT(tags_models_download, downloads, kOnEvent)                           \
  BUILT(tags_scan_run, tags, kScan)                                          \
  BUILT(tags_status, blocking, kNoArgs)                                      \
  BUILT(thumb_storage_set_capacity, blocking, kCapacity)                     \
  BUILT(thumb_storage_status, blocking, kNoArgs)                             \
  BUILT(thumbs_prefetch, blocking, kPaths)                                   \
  BUILT(update_check, blocking, kNoArgs)

}  // namespace

namespace commands {
// Drops runs and args and keeps the name, giving every body the one signature that a table row can
// point to.
#define VORNELIC_DECLARE_BODY(name, runs, args) CommandResult name(CommandCall& call);
// The unnamed namespace is closed before this point because a body declared inside it would be
// local to this file, a different function from the one that app/commands defines. A row whose
// body is never defined compiles here and fails at link time.
VORNELIC_COMMANDS(VORNELIC_DECLARE_BODY)
}  // namespace commands

namespace {

// The identifier itself becomes the command's text, so the text and the function name cannot drift
// apart. The row (app_theme_get, main, kNoArgs) becomes {"app_theme_get", Runs::main,
// commands::app_theme_get, kNoArgs}.
#define VORNELIC_BUILT_ROW(name, runs, args) {#name, Runs::runs, commands::name, args},
// The array takes its length from the rows, so there is no count to keep in step when one is
// added.
constexpr CommandEntry kCommands[] = {VORNELIC_COMMANDS(VORNELIC_BUILT_ROW)};

constexpr bool every_row_well_formed() {
  // The first malformed row ends the loop. The assertion below then gives the rule but not the
  // row, so start with the row or shape last edited.
  for (const auto& entry : kCommands)
    if (!is_well_formed(entry.args)) return false;
  return true;
}

// Names compare byte by byte, so the underscore counts: it sorts before the lower-case letters,
// which is why library_asset_view comes ahead of library_assets_buckets. A name also precedes its
// own extensions, as library_assets_page does library_assets_page_deleted. A row put in the wrong
// place stops the build here.
static_assert(std::ranges::is_sorted(kCommands, {}, &CommandEntry::name));
#ifndef VORNELIC_SANITIZER_BUILD  // there GCC cannot fold a function's address against null
// A shape such as {"report", ArgKind::record} with no reader behind it is refused here, before a
// call could reach it. Builds that define VORNELIC_SANITIZER_BUILD skip this check, so compile a
// plain build too after changing a shape.
static_assert(every_row_well_formed(), "a record argument needs its reader, an enumeration its names");
#endif

}  // namespace

// The span points into the constexpr array above, which has static storage, so callers may keep
// it, and nothing is copied or built at start-up.
std::span<const CommandEntry> command_table() { return kCommands; }

}  // namespace vornelic::app
