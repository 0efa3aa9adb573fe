#pragma once
// What the browsing queries need beyond the numbered migrations: indexes, and a
// summary of the live assets per capture hour that triggers on `assets` keep.
//
// The schema version is read by more than this program's migration runner: a
// snapshot is only usable by a device whose catalog has the same version, and an
// older program refuses a catalog with a migration it does not know. A migration
// 21 would therefore cut this device off from its peers' snapshots (and them from
// its). None of this changes an asset row or a query result, so it is created
// here, with IF NOT EXISTS, every time a catalog is migrated; a catalog without it
// (a peer's snapshot, an older program's file) is brought up to date at its next
// open. Snapshots copy none of it: they keep six tables that have no asset rows.
//
// The summary, `browse_capture_hours`, holds one row per (class, hour) with a
// positive count of live assets (deleted_at NULL): class 0 for a capture time
// stored as an integer, keyed by hour = floor(trunc(capture_time / 1000) / 3600)
// (the Unix second SQLite's date functions see, in whole hours); class 1, hour 0
// for no capture time; class 2, hour 0 for a capture time stored as anything
// else. Triggers update it in the transaction of every insert, delete and change
// of capture_time or deleted_at, whoever writes; connections enable recursive
// triggers so that rows REPLACE removes are counted out too.
//
// `browse_stamps`, one row, holds a change stamp per table that the browsing
// replies read: `assets`, `thumbs` and `edits`. Triggers raise a stamp by one
// on every insert, update and delete of that table, in the writer's
// transaction; every open starts them afresh at random values. Two reads that
// see the same stamp therefore saw the same rows of that table, which lets a
// reply be put together from several connections or reused from an earlier
// call of this process.
//
// `browse_changes`, one row, holds an epoch drawn afresh at every open and a
// clock that counts from 0 since; `browse_changed_hours` holds, per (class,
// hour) of the summary's keys, the clock of the last change that touched a
// live asset there: its insert or delete, a change of its id, capture time,
// trash time, favourite mark or rating (old and new hour), or a change of one
// of its thumbnail rows. Triggers keep both in the writer's transaction; the
// open empties the hours. A listing read at (epoch, clock) is therefore still
// right except in the hours marked with a later clock, as long as the epoch
// is the same.
//
// `search_changes` and `search_changed_docs` are the same for the search
// documents: an epoch drawn at every open, a clock, and per document rowid the
// clock of the last write of its shadow row (`assets_fts_map`), kept by
// triggers; the search's copy of the document sizes reads again only those.
//
// `browse_hour_samples` holds, per hour of the summary's class 0, the best
// twelve live assets of that hour in the buckets' sample order with their
// thumbnail rows (NULL: read that hour from `assets`). Triggers on `assets` and
// `thumbs` delete the row of every hour a write touches, and every open fills
// the hours that have none, so that the first day listing reads one row per
// hour instead of every bucket's samples and their thumbnail rows.
//
// The People view has its own indexes on `faces` and `people_face_stats`, the
// count and the first face id of every person, which triggers on `faces` keep
// (a hold defers them for a statement that moves many faces).
// `people_list_rows` holds per `people` row all the list shows of it: its name,
// hidden and retired marks, its face count and its cover (the resolved cover
// face, its asset, box, largest thumbnail and content hash), kept by triggers
// on `people`, `people_face_stats`, `faces`, `thumbs` and `assets`, each
// refreshing the people whose row such a change can touch; `people_list_items`
// holds the item the list writes of each such row not retired, in list order.
//
// `people_pairs` holds per pair of people shown together on a photo the
// number of such photos, kept by triggers on `faces` (and the hold's release),
// which the ties read instead of pairing every photo's faces.
//
// `smart_exif` holds per `exif` row the two texts smart rules test, its camera
// (exif_make_model of the JSON) and its lens (exif_lens), kept by triggers on
// `exif`: a rule on them reads one short row per asset it walks instead of the
// EXIF row's key, its JSON and a parse of that.
//
// `smart_media_types` holds per `asset_media_types` row the capture time of its
// asset (when there is one), kept by triggers on
// `asset_media_types` and `assets`, with an index in page order per media type:
// a page of a rule that requires a media type walks the assets of that type
// newest first instead of the whole library testing each asset for the type.
#include <span>
#include <string_view>

#include "core/library/db/pool.h"
#include "core/util/result.h"

namespace vornelic::library::catalog_indexes {

struct IndexDefinition {
  std::string_view name;
  std::string_view sql;  // CREATE INDEX IF NOT EXISTS ...
};

inline constexpr std::string_view kCaptureHoursTable = "browse_capture_hours";
inline constexpr std::string_view kStampsTable = "browse_stamps";
inline constexpr std::string_view kChangesTable = "browse_changes";
inline constexpr std::string_view kChangedHoursTable = "browse_changed_hours";
inline constexpr std::string_view kSearchChangesTable = "search_changes";
inline constexpr std::string_view kSearchChangedDocsTable = "search_changed_docs";
inline constexpr std::string_view kHourSamplesTable = "browse_hour_samples";
// Per person shown by faces: how many and the smallest face id (see the .cpp).
inline constexpr std::string_view kPeopleFaceStatsTable = "people_face_stats";
// Per person: all the people list shows of it (see the .cpp).
inline constexpr std::string_view kPeopleListTable = "people_list_rows";
// Its items as the list writes them, in list order (see the .cpp).
inline constexpr std::string_view kPeopleListItemsTable = "people_list_items";
// Per pair of people on a photo together: how many photos (see the .cpp).
inline constexpr std::string_view kPeoplePairsTable = "people_pairs";
// Per asset with an EXIF row: its camera and lens texts (see above).
inline constexpr std::string_view kSmartExifTable = "smart_exif";
// Per media type label of an asset: the asset's capture time (see above).
inline constexpr std::string_view kSmartMediaTypesTable = "smart_media_types";

std::span<const IndexDefinition> definitions();
std::span<const IndexDefinition> people_definitions();
std::span<const IndexDefinition> smart_definitions();

// Creates every index, the summary and its triggers that are missing, in one
// transaction; a summary that was missing or lacked a trigger is counted afresh.
[[nodiscard]] Result<void, db::DbError> ensure(db::Pool& pool);

// Counts the summary afresh from `assets` (in the caller's transaction).
[[nodiscard]] Result<void, db::DbError> rebuild_capture_hours(db::Connection& conn);

// Between the two, in one transaction of one connection, the face counts and
// pairs of the people whose faces come, go or move are left as they were and
// their changes noted, then applied at the release, once per person and photo:
// for statements that move many faces at once. Not
// nested; the rows are right again once the release is done. False (nothing
// held, nothing to release) in a catalog without the counts.
[[nodiscard]] Result<bool, db::DbError> hold_people_stats(db::Connection& conn);
[[nodiscard]] Result<void, db::DbError> release_people_stats(db::Connection& conn);

}  // namespace vornelic::library::catalog_indexes
