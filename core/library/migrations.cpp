/*
 * Holds the SQL that builds the catalog schema step by step, and the table that gives each text
 * its version and description. The runner walks embedded_migrations() in order, executes each text
 * inside a transaction, and stores what checksum_of() returns beside the version; later runs
 * compare the two. Each text starts from the schema the ones before it left, so it must work on
 * tables already full of rows as well as on a new catalog.
 */
#include "core/library/migrations.h"

#include <openssl/evp.h>

#include <vector>

#include "core/util/panic.h"

namespace vornelic::library::migrate {

namespace {

// The SQL texts are part of the catalog's identity: every catalog records the
// SHA-384 of each text it applied, and a changed text refuses to open. Never edit
// a released migration; add a new one.

constexpr std::string_view kV1 = R"sql(CREATE TABLE assets (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  original_path TEXT NOT NULL,
  original_hash BLOB NOT NULL,
  filename TEXT NOT NULL,
  width INTEGER,
  height INTEGER,
  duration_ms INTEGER,
  capture_time INTEGER,
  imported_at INTEGER NOT NULL,
  deleted_at INTEGER,
  favorite INTEGER DEFAULT 0,
  rating INTEGER,
  orientation INTEGER,
  mime_type TEXT,
  size_bytes INTEGER,
  latitude REAL,
  longitude REAL,
  place TEXT
);
CREATE UNIQUE INDEX uq_assets_hash ON assets(original_hash);
CREATE INDEX idx_assets_capture ON assets(capture_time DESC);
CREATE INDEX idx_assets_deleted ON assets(deleted_at);

CREATE TABLE exif (
  asset_id TEXT PRIMARY KEY,
  json TEXT NOT NULL
);

CREATE TABLE edits (
  asset_id TEXT PRIMARY KEY,
  version INTEGER NOT NULL,
  stack_json TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE albums (
  id TEXT PRIMARY KEY,
  name TEXT,
  kind TEXT,
  rule_json TEXT,
  sort_order INTEGER,
  created_at INTEGER
);

CREATE TABLE people (
  id TEXT PRIMARY KEY,
  name TEXT,
  cover_face_id TEXT,
  hidden INTEGER DEFAULT 0
);

CREATE TABLE faces (
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL,
  bbox_x REAL,
  bbox_y REAL,
  bbox_w REAL,
  bbox_h REAL,
  quality REAL,
  person_id TEXT,
  confirmed INTEGER DEFAULT 0
);

CREATE TABLE album_assets (
  album_id TEXT,
  asset_id TEXT,
  position INTEGER,
  PRIMARY KEY (album_id, asset_id)
);

CREATE VIRTUAL TABLE assets_fts USING fts5(
  filename, place, exif_text, person_names,
  content='', tokenize='unicode61'
);
)sql";

// One row per asset and size. Unlike the tables of version 1, this one declares its reference, so
// with enforcement on, deleting an asset also deletes its rows here.
constexpr std::string_view kV2 = R"sql(CREATE TABLE thumbs (
  asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  size INTEGER NOT NULL,
  path TEXT NOT NULL,
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  generated_at INTEGER NOT NULL,
  PRIMARY KEY (asset_id, size)
);
CREATE INDEX idx_thumbs_asset ON thumbs(asset_id);
)sql";

// SQLite adds a NOT NULL column to a table with rows only when it has a non-null default, so
// people who already exist get 0 for both times.
constexpr std::string_view kV3 = R"sql(ALTER TABLE people ADD COLUMN created_at INTEGER NOT NULL DEFAULT 0;
ALTER TABLE people ADD COLUMN updated_at INTEGER NOT NULL DEFAULT 0;
CREATE INDEX idx_faces_person ON faces(person_id);
CREATE INDEX idx_faces_confirmed ON faces(confirmed);
)sql";

// Assets already in the catalog all start as 'pending'. The cascade from faces to face_embeddings
// is what makes the rebuild of faces in version 5 delicate.
constexpr std::string_view kV4 = R"sql(CREATE TABLE face_embeddings (
  face_id TEXT PRIMARY KEY NOT NULL REFERENCES faces(id) ON DELETE CASCADE,
  embedding BLOB NOT NULL,
  dim INTEGER NOT NULL,
  created_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX idx_face_embeddings_face ON face_embeddings(face_id);
ALTER TABLE assets ADD COLUMN face_scan_status TEXT NOT NULL DEFAULT 'pending';
CREATE INDEX idx_assets_face_scan ON assets(face_scan_status);
)sql";

// Removes the column `confirmed` by rebuilding: copy the other eight columns, drop the old table,
// rename the new one. Face ids are copied unchanged and face_embeddings refers to the table by
// name, so its references resolve again after the rename. Indexes go with the dropped table, which
// is why idx_faces_person is created anew; idx_faces_confirmed has no column left to cover.
constexpr std::string_view kV5 = R"sql(PRAGMA foreign_keys = OFF;
CREATE TABLE faces_new (
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL,
  bbox_x REAL,
  bbox_y REAL,
  bbox_w REAL,
  bbox_h REAL,
  quality REAL,
  person_id TEXT
);
INSERT INTO faces_new (id, asset_id, bbox_x, bbox_y, bbox_w, bbox_h, quality, person_id)
  SELECT id, asset_id, bbox_x, bbox_y, bbox_w, bbox_h, quality, person_id FROM faces;
DROP INDEX IF EXISTS idx_faces_person;
DROP INDEX IF EXISTS idx_faces_confirmed;
DROP TABLE faces;
ALTER TABLE faces_new RENAME TO faces;
CREATE INDEX idx_faces_person ON faces(person_id);
PRAGMA foreign_keys = ON;
)sql";

// assets_fts is declared with content='', so it indexes words but cannot give back the text it was
// fed. assets_fts_map keeps that text together with the rowid used in the index, and versions 12
// and 13 rebuild the index from it. The map starts empty here.
constexpr std::string_view kV6 = R"sql(ALTER TABLE albums ADD COLUMN cover_asset_id TEXT;
CREATE INDEX idx_album_assets_album_position ON album_assets(album_id, position);
CREATE INDEX idx_albums_sort_order ON albums(sort_order);
CREATE TABLE assets_fts_map (
  asset_id TEXT PRIMARY KEY,
  fts_rowid INTEGER UNIQUE NOT NULL,
  filename TEXT NOT NULL DEFAULT '',
  place TEXT NOT NULL DEFAULT '',
  exif_text TEXT NOT NULL DEFAULT '',
  person_names TEXT NOT NULL DEFAULT ''
);
)sql";

// Every existing face starts at 0, whoever assigned it; `confirmed` went in version 5, so faces
// has no column left to derive the value from.
constexpr std::string_view kV7 = R"sql(ALTER TABLE faces ADD COLUMN assigned_by_user INTEGER NOT NULL DEFAULT 0;
)sql";

// Matches an ORDER BY of newest import first with ties broken by id, which SQLite can then read in
// index order without sorting. A query using other directions, such as both descending, cannot get
// its full order from it.
constexpr std::string_view kV8 = R"sql(CREATE INDEX idx_assets_imported ON assets(imported_at DESC, id ASC);
)sql";

// An asset can carry several media types, each at most once. The primary key finds the types of an
// asset; the index, with its columns the other way round, finds the assets of a type.
constexpr std::string_view kV9 = R"sql(CREATE TABLE asset_media_types (
  asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  media_type TEXT NOT NULL,
  PRIMARY KEY (asset_id, media_type)
);
CREATE INDEX idx_asset_media_types_type ON asset_media_types(media_type, asset_id);
ALTER TABLE assets ADD COLUMN media_type_scan_status TEXT NOT NULL DEFAULT 'pending';
CREATE INDEX idx_assets_media_type_scan ON assets(media_type_scan_status);
)sql";

// Both columns are nullable and without a default, so rows from before this version hold NULL, not
// 0, and readers must expect it.
constexpr std::string_view kV10 = R"sql(ALTER TABLE assets ADD COLUMN file_mtime_ms INTEGER;
ALTER TABLE assets ADD COLUMN missing_since INTEGER;
CREATE INDEX idx_assets_original_path ON assets(original_path);
)sql";

// The label selects the rows, so the status is reset before the label goes.
constexpr std::string_view kV11 = R"sql(UPDATE assets SET media_type_scan_status = 'pending'
  WHERE kind = 'photo' AND height > width
    AND id IN (SELECT asset_id FROM asset_media_types WHERE media_type = 'panorama');
DELETE FROM asset_media_types
  WHERE media_type = 'panorama'
    AND asset_id IN (SELECT id FROM assets WHERE kind = 'photo' AND height > width);
)sql";

// An FTS5 table cannot gain a column, so the index is dropped, created with ocr_text and filled
// again from assets_fts_map. The map must get its own ocr_text first, because the final SELECT
// reads it. Reusing fts_rowid as the rowid keeps each map row pointing at its entry in the new
// index; an asset without a map row is not in the index afterwards.
constexpr std::string_view kV12 = R"sql(ALTER TABLE assets ADD COLUMN ocr_status TEXT NOT NULL DEFAULT 'pending';
CREATE INDEX idx_assets_ocr_status ON assets(ocr_status);
CREATE TABLE asset_ocr (
  asset_id TEXT PRIMARY KEY NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  source_w INTEGER NOT NULL,
  source_h INTEGER NOT NULL,
  scanned_at INTEGER NOT NULL
);
CREATE TABLE asset_texts (
  asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  line_index INTEGER NOT NULL,
  text TEXT NOT NULL,
  confidence REAL NOT NULL,
  quad_json TEXT NOT NULL,
  PRIMARY KEY (asset_id, line_index)
);
ALTER TABLE assets_fts_map ADD COLUMN ocr_text TEXT NOT NULL DEFAULT '';
DROP TABLE assets_fts;
CREATE VIRTUAL TABLE assets_fts USING fts5(
  filename, place, exif_text, person_names, ocr_text,
  content='', tokenize='unicode61'
);
INSERT INTO assets_fts (rowid, filename, place, exif_text, person_names, ocr_text)
  SELECT fts_rowid, filename, place, exif_text, person_names, ocr_text FROM assets_fts_map;
)sql";

// The same rebuild as in version 12, now with tag_text as the sixth column. The recognised text
// survives because it is in the map as well as in the index. A catalog coming from before version
// 12 rebuilds the index twice, since each migration has to work by itself.
constexpr std::string_view kV13 = R"sql(ALTER TABLE assets ADD COLUMN tag_status TEXT NOT NULL DEFAULT 'pending';
CREATE INDEX idx_assets_tag_status ON assets(tag_status);
CREATE TABLE asset_tags (
  asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  label_id TEXT NOT NULL,
  probability REAL NOT NULL,
  PRIMARY KEY (asset_id, label_id)
);
ALTER TABLE assets_fts_map ADD COLUMN tag_text TEXT NOT NULL DEFAULT '';
DROP TABLE assets_fts;
CREATE VIRTUAL TABLE assets_fts USING fts5(
  filename, place, exif_text, person_names, ocr_text, tag_text,
  content='', tokenize='unicode61'
);
INSERT INTO assets_fts (rowid, filename, place, exif_text, person_names, ocr_text, tag_text)
  SELECT fts_rowid, filename, place, exif_text, person_names, ocr_text, tag_text FROM assets_fts_map;
)sql";

// The CHECK on id limits sync_clock to one row, and the INSERT creates it, so later code can
// update it without first testing that it exists. AUTOINCREMENT keeps outbox ids from being used
// again after rows are deleted, even when the table has been emptied. The key (entity, field)
// allows one clock and one waiting op for each field.
constexpr std::string_view kV14 = R"sql(CREATE TABLE sync_clock (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  wall_ms INTEGER NOT NULL,
  counter INTEGER NOT NULL
);
INSERT INTO sync_clock (id, wall_ms, counter) VALUES (1, 0, 0);
CREATE TABLE sync_outbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  op_json TEXT NOT NULL,
  enqueued_ms INTEGER NOT NULL
);
CREATE TABLE sync_field_clock (
  entity TEXT NOT NULL,
  field TEXT NOT NULL,
  hlc TEXT NOT NULL,
  PRIMARY KEY (entity, field)
) WITHOUT ROWID;
CREATE TABLE sync_pending (
  entity TEXT NOT NULL,
  field TEXT NOT NULL,
  op_json TEXT NOT NULL,
  PRIMARY KEY (entity, field)
) WITHOUT ROWID;
CREATE TABLE sync_cursor (
  device TEXT PRIMARY KEY,
  last_seq INTEGER NOT NULL
) WITHOUT ROWID;
)sql";

// Moves album covers and members from asset ids to content hashes, so each copy must run before
// the column or table it reads is dropped. uq_assets_hash makes hashes unique, so two members of
// an album cannot collapse into one. A member whose asset row is gone is left out by the JOIN, and
// such a cover becomes NULL. Positions turn into text: 7 becomes 'e00007', and the zero padding
// makes text order equal number order up to 99999.
constexpr std::string_view kV15 = R"sql(ALTER TABLE sync_field_clock ADD COLUMN precedence INTEGER NOT NULL DEFAULT 0;

ALTER TABLE albums ADD COLUMN deleted INTEGER NOT NULL DEFAULT 0;
ALTER TABLE albums ADD COLUMN cover_asset_hash BLOB;
ALTER TABLE albums ADD COLUMN members_cleared_hlc TEXT NOT NULL DEFAULT '';
UPDATE albums SET cover_asset_hash = (SELECT a.original_hash FROM assets a WHERE a.id = albums.cover_asset_id)
  WHERE cover_asset_id IS NOT NULL;
ALTER TABLE albums DROP COLUMN cover_asset_id;

CREATE TABLE album_members (
  album_id TEXT NOT NULL,
  asset_hash BLOB NOT NULL,
  present INTEGER NOT NULL DEFAULT 0,
  present_hlc TEXT NOT NULL DEFAULT '',
  position TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (album_id, asset_hash)
) WITHOUT ROWID;
CREATE INDEX idx_album_members_position ON album_members(album_id, position);
INSERT INTO album_members (album_id, asset_hash, present, present_hlc, position)
  SELECT m.album_id, a.original_hash, 1, '', printf('e%05d', m.position)
  FROM album_assets m JOIN assets a ON a.id = m.asset_id;
DROP TABLE album_assets;

ALTER TABLE people ADD COLUMN merged_into TEXT;
ALTER TABLE people ADD COLUMN deleted INTEGER NOT NULL DEFAULT 0;
ALTER TABLE people ADD COLUMN retired INTEGER NOT NULL DEFAULT 0;

ALTER TABLE faces ADD COLUMN assigned_person_id TEXT;
CREATE INDEX idx_faces_assigned_person ON faces(assigned_person_id);

CREATE TABLE library_settings (
  key TEXT PRIMARY KEY,
  value_json TEXT NOT NULL
) WITHOUT ROWID;
)sql";

// Limited to one row like sync_clock, but none is inserted here, so a reader must cope with an
// empty table as well as with a NULL device_id.
constexpr std::string_view kV16 = R"sql(CREATE TABLE library_root (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  path TEXT NOT NULL,
  device_id TEXT
);
)sql";

// The pair is the whole row, so derived_exports is a plain set: a hash is either present for a
// kind or not, and a second insert of the same pair conflicts. derived_state starts without its
// row.
constexpr std::string_view kV17 = R"sql(CREATE TABLE derived_exports (
  kind TEXT NOT NULL,
  asset_hash BLOB NOT NULL,
  PRIMARY KEY (kind, asset_hash)
) WITHOUT ROWID;
CREATE TABLE derived_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  faces_generation TEXT
);
)sql";

// The path is the key, so a path can wait here only once however often it is named.
constexpr std::string_view kV18 = R"sql(CREATE TABLE sync_added_paths (
  path TEXT PRIMARY KEY,
  queued_ms INTEGER NOT NULL
);
)sql";

// The hash is kept in the row without a reference to assets, so an entry is not deleted along with
// the asset it came from.
constexpr std::string_view kV19 = R"sql(CREATE TABLE sync_removed_paths (
  path TEXT PRIMARY KEY,
  asset_hash BLOB NOT NULL,
  removed_ms INTEGER NOT NULL
);
)sql";

// Faces had no index on asset_id until now, neither from version 1 nor from the rebuild in version
// 5, so finding the faces of one asset meant reading the whole table. IF NOT EXISTS lets a catalog
// that already has an index of this name pass.
constexpr std::string_view kV20 = R"sql(CREATE INDEX IF NOT EXISTS idx_faces_asset ON faces(asset_id);
)sql";

// Which device named each waiting path and how many short passes have looked
// for it: another device can name paths that never exist, and each one would be
// looked for on the share by every pass for as long as the library is open.
constexpr std::string_view kV21 = R"sql(ALTER TABLE sync_added_paths ADD COLUMN device TEXT;
ALTER TABLE sync_added_paths ADD COLUMN passes INTEGER NOT NULL DEFAULT 0;
)sql";

// The originals an import is placing until their rows are committed: a kill in
// between leaves a file in the library that no row names.
constexpr std::string_view kV22 = R"sql(CREATE TABLE import_placements (
  id INTEGER PRIMARY KEY,
  destination TEXT NOT NULL,
  source TEXT NOT NULL,
  hash BLOB NOT NULL,
  moved INTEGER NOT NULL,
  process TEXT NOT NULL
);
)sql";

// The people merged into each person: a merge or deletion settles the chains
// through its person alone, found through this index.
constexpr std::string_view kV23 = R"sql(CREATE INDEX idx_people_merged_into ON people(merged_into);
)sql";

// When each waiting op was queued and how many face ingests it has waited
// through: another device can name faces that never arrive, and each such op
// would stay for good. Ops already waiting count from now.
constexpr std::string_view kV24 = R"sql(ALTER TABLE sync_pending ADD COLUMN queued_ms INTEGER NOT NULL DEFAULT 0;
ALTER TABLE sync_pending ADD COLUMN ingests INTEGER NOT NULL DEFAULT 0;
UPDATE sync_pending SET queued_ms = CAST(strftime('%s', 'now') AS INTEGER) * 1000;
)sql";

// Version n must stand at position n - 1, ascending and without gaps: checksum_of() indexes by
// version, and the runner's range test and its early stop rely on the order. A new entry goes at
// the end, and kLatestVersion has to rise with it, or migrate() stops before reaching it.
// Descriptions are written to the bookkeeping row but, unlike the SQL, are not compared later.
constexpr Migration kMigrations[] = {
    {1, "core schema", kV1},
    {2, "assets thumbs", kV2},
    {3, "faces people", kV3},
    {4, "face embeddings", kV4},
    // Dropping the old faces table with enforcement on would delete every row of
    // face_embeddings through its ON DELETE CASCADE; the PRAGMAs inside the text
    // cannot help because they are no-ops inside the migration's transaction.
    {5, "drop faces confirmed", kV5, "face_embeddings"},
    {6, "albums phase8", kV6},
    {7, "faces assigned by user", kV7},
    {8, "assets imported at index", kV8},
    {9, "asset media types", kV9},
    {10, "assets fs sync", kV10},
    {11, "repend tall panoramas", kV11},
    {12, "ocr", kV12},
    {13, "tags", kV13},
    {14, "op log", kV14},
    {15, "op log intent", kV15},
    {16, "library root", kV16},
    {17, "derived", kV17},
    {18, "added paths", kV18},
    {19, "removed paths", kV19},
    {20, "faces asset index", kV20},
    {21, "added paths passes", kV21},
    {22, "import placements", kV22},
    {23, "people merged index", kV23},
    {24, "waiting ops age", kV24},
};

// Hashes the exact bytes of the text, so even a changed space or line break inside the SQL gives
// another checksum. The length test confirms that the digest filled the whole array.
Checksum sha384(std::string_view bytes) {
  Checksum out{};
  unsigned int len = 0;
  int ok = EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha384(), nullptr);
  VORNELIC_ASSERT(ok == 1 && len == out.size(), "SHA-384 digest failed");
  return out;
}

}  // namespace

// The span refers to a constant array with static storage, so callers may hold it as long as the
// program runs.
std::span<const Migration> embedded_migrations() { return kMigrations; }

// All texts are hashed once, on the first call; C++ guarantees that one thread does this while
// others wait. The vector never changes afterwards, so the returned reference stays valid. Only
// m.version is used: the sum is that of the embedded text with this version, whatever m.sql holds.
const Checksum& checksum_of(const Migration& m) {
  static const std::vector<Checksum> sums = [] {
    std::vector<Checksum> v;
    for (const auto& mig : kMigrations) v.push_back(sha384(mig.sql));
    return v;
  }();
  // Version 24 reads sums[23]. Without the lower bound, version 0 would wrap to a huge index after
  // the subtraction and the cast.
  VORNELIC_ASSERT(m.version >= 1 && m.version <= static_cast<std::int64_t>(sums.size()), "unknown migration");
  return sums[static_cast<std::size_t>(m.version - 1)];
}

}  // namespace vornelic::library::migrate
