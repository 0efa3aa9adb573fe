/*
 * Dumps catalogs as comparable text and replays operations in a disturbed order, so tests can
 * check that different arrival orders end in the same state. replicated() and derived_rows() turn
 * tables into labelled, sorted lines, using the content hash in place of the local asset id.
 * difference() explains a mismatch between two such dumps. apply_in_batches() feeds one catalog
 * from a caller's random generator, so a fixed seed repeats the same order of arrival.
 */
#include "tests/support/convergence.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "core/library/db/transaction.h"
#include "core/oplog/apply.h"
#include "tests/support/oplog_fixture.h"

namespace vornelic::testing {

// The replicated rows of a catalog, keyed by what is the same on every device.
std::vector<std::string> replicated(library::db::Pool& pool) {
  std::vector<std::string> all;
  // The label keeps rows of different tables from looking equal and shows where a mismatch lies.
  // Each query has an ORDER BY, since SQLite promises no row order without one and the dumps are
  // compared as lists.
  auto add = [&](std::string_view name, std::string_view sql) {
    for (auto& r : rows(pool, sql)) all.push_back(std::string(name) + ": " + r);
  };
  add("assets", "SELECT lower(hex(original_hash)), favorite, rating, deleted_at, capture_time FROM assets ORDER BY 1");
  add("edits",
      "SELECT lower(hex(a.original_hash)), e.version, e.stack_json, e.updated_at FROM edits e "
      "JOIN assets a ON a.id = e.asset_id ORDER BY 1");
  add("albums",
      "SELECT id, name, kind, rule_json, sort_order, created_at, deleted, lower(hex(cover_asset_hash)), "
      "members_cleared_hlc FROM albums ORDER BY id");
  add("members", "SELECT album_id, lower(hex(asset_hash)), present, present_hlc, position FROM album_members ORDER BY 1, 2");
  // created_at keeps the time of the first op this catalog saw; see the report.
  add("people", "SELECT id, name, cover_face_id, hidden, updated_at, merged_into, deleted, retired FROM people ORDER BY id");
  // The inner join leaves out faces whose asset row is absent, because there is no hash to name
  // them by.
  add("faces",
      "SELECT f.id, lower(hex(a.original_hash)), f.person_id, f.assigned_person_id, f.assigned_by_user FROM faces f "
      "JOIN assets a ON a.id = f.asset_id ORDER BY f.id");
  add("names",
      "SELECT lower(hex(a.original_hash)), m.person_names FROM assets_fts_map m JOIN assets a ON a.id = m.asset_id "
      "ORDER BY 1");
  add("settings", "SELECT key, value_json FROM library_settings ORDER BY key");
  // Clocks are compared as well as values: two catalogs may show the same value now and still
  // decide differently on a later operation if their clocks differ. The pending operations below
  // matter for the same reason.
  add("clocks", "SELECT entity, field, hlc, precedence FROM sync_field_clock ORDER BY entity, field");
  add("pending", "SELECT entity, field, op_json FROM sync_pending ORDER BY entity, field");
  add("added", "SELECT path FROM sync_added_paths ORDER BY path");
  add("removed", "SELECT path, lower(hex(asset_hash)), removed_ms FROM sync_removed_paths ORDER BY path");
  return all;
}

std::vector<std::string> derived_rows(library::db::Pool& pool) {
  std::vector<std::string> all;
  auto add = [&](std::string_view name, std::string_view sql) {
    for (auto& r : rows(pool, sql)) all.push_back(std::string(name) + ": " + r);
  };
  add("status",
      "SELECT lower(hex(original_hash)), face_scan_status, ocr_status, tag_status, media_type_scan_status FROM assets "
      "ORDER BY 1");
  add("ocr",
      "SELECT lower(hex(a.original_hash)), o.source_w, o.source_h FROM asset_ocr o JOIN assets a ON a.id = o.asset_id "
      "ORDER BY 1");
  add("texts",
      "SELECT lower(hex(a.original_hash)), t.line_index, t.text, t.confidence, t.quad_json FROM asset_texts t "
      "JOIN assets a ON a.id = t.asset_id ORDER BY 1, 2");
  add("tags",
      "SELECT lower(hex(a.original_hash)), t.label_id, t.probability FROM asset_tags t JOIN assets a ON a.id = t.asset_id "
      "ORDER BY 1, 2");
  add("media",
      "SELECT lower(hex(a.original_hash)), m.media_type FROM asset_media_types m JOIN assets a ON a.id = m.asset_id "
      "ORDER BY 1, 2");
  // This is the same table that replicated() reads for person names; here only the text from
  // analysis is taken.
  add("search",
      "SELECT lower(hex(a.original_hash)), m.ocr_text, m.tag_text FROM assets_fts_map m JOIN assets a ON a.id = m.asset_id "
      "ORDER BY 1");
  // The left join keeps a face that has no embedding, so its absence shows up as a difference.
  // Embeddings are compared as hex, that is, bit for bit.
  add("face boxes",
      "SELECT f.id, lower(hex(a.original_hash)), f.bbox_x, f.bbox_y, f.bbox_w, f.bbox_h, f.quality, "
      "lower(hex(e.embedding)), e.dim FROM faces f JOIN assets a ON a.id = f.asset_id "
      "LEFT JOIN face_embeddings e ON e.face_id = f.id ORDER BY f.id");
  add("exports", "SELECT kind, lower(hex(asset_hash)) FROM derived_exports ORDER BY 1, 2");
  return all;
}

// The rows only one of the two catalogs has, for a readable failure.
std::string difference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Only membership is tested, not order or count: a row held twice on one side and once on the
  // other gives no output. An empty string therefore does not prove that the dumps are equal;
  // compare the lists themselves for that.
  std::string out;
  for (const auto& r : a)
    if (std::find(b.begin(), b.end(), r) == b.end()) out += "  only in the first: " + r + "\n";
  for (const auto& r : b)
    if (std::find(a.begin(), a.end(), r) == a.end()) out += "  only in the second: " + r + "\n";
  return out;
}

void apply_in_batches(library::db::Pool& pool, std::vector<oplog::Op> ops, std::mt19937_64& rng, bool through_json) {
  // Some ops arrive twice (a file read again, a replay after a snapshot).
  std::size_t n = ops.size();
  // With 23 operations, 23 / 5 gives 4 extra copies, 27 in all; fewer than 5 give none, which also
  // keeps the remainder by n away from zero. The picks come from the first n entries, and one
  // operation may be picked more than once.
  for (std::size_t i = 0; i < n / 5; ++i) ops.push_back(ops[rng() % n]);
  // Shuffling after the copies are added lets a copy land in a different batch from its twin.
  std::shuffle(ops.begin(), ops.end(), rng);
  auto conn = *pool.acquire();
  for (std::size_t at = 0; at < ops.size();) {
    // A batch has 1 to 40 operations. With 27 operations and sizes 10 and 30, the first covers
    // indexes 0 to 9 and the second is cut by min to 10 to 26; at then becomes 40 and the loop
    // ends.
    std::size_t size = 1 + rng() % 40;
    auto tx = library::db::Transaction::immediate(*conn);
    ASSERT_TRUE(tx);
    oplog::ApplyStats stats;
    for (std::size_t i = at; i < std::min(ops.size(), at + size); ++i) {
      oplog::Op op = ops[i];
      // Going to JSON and back makes a field lost in the text form show up as a difference between
      // catalogs.
      if (through_json) op = *oplog::Op::from_json(*op.to_json());
      auto r = oplog::apply::apply_op(*conn, op, stats);
      // A failure returns before this batch is committed, while earlier batches stay in the
      // catalog.
      ASSERT_TRUE(r) << r.error().display();
    }
    // Drained inside the batch's transaction, so whatever this changes is committed together with
    // the operations just applied.
    ASSERT_TRUE(oplog::store::drain_pending(*conn));
    ASSERT_TRUE(tx->commit());
    at += size;
  }
}

}  // namespace vornelic::testing
