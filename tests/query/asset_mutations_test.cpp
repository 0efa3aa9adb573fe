// Favourite, trash, restore and purge on a library made by library_create, and
// the edit-stack rows that share the journal with them.
#include "core/query/asset_mutations.h"

#include <gtest/gtest.h>

#include <random>

#include "core/library/library.h"
#include "core/library/paths.h"
#include "core/library/share_status.h"
#include "core/oplog/apply.h"
#include "core/oplog/op.h"
#include "core/query/content_hash.h"
#include "core/query/edit_stack.h"
#include "core/search/fts_writer.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/library_world.h"
#include "tests/support/log_capture.h"
#include "tests/support/convergence.h"
#include "tests/support/temp_dir.h"

namespace vornelic::query {
namespace {

namespace fs = std::filesystem;
using oplog::Op;
using oplog::OpField;

// The counter starts at 0 in every World, so the first photo added to any World hashes "asset 0",
// the second "asset 1", and so on. Within one World the hashes differ, which keeps the assets
// apart in the journal, where they are named by hash and not by id.
struct World : testing::LibraryWorld {
  int next = 0;

  // What a test needs later to find the photo again: the id for the calls under test, the hash for
  // the journal's entity and the derived files, the path for the original on disk.
  struct Added {
    Uuid id;
    hash::ContentHash hash;
    std::string path;
  };
  // A photo whose original exists at `rel` (made up when empty).
  Added add(std::string rel = {}, bool write_file = true, std::optional<std::int64_t> deleted_at = std::nullopt) {
    const Uuid id = Uuid::new_v4();
    // The hash is taken from a made-up text and not from the file, whose bytes are "jpeg bytes"
    // for every photo. Hashing the file would give all photos the same hash.
    const auto h = hash::ContentHash::of_bytes("asset " + std::to_string(next++));
    if (rel.empty()) rel = "photos/" + h.to_hex().substr(0, 8) + ".jpg";
    // With write_file false the catalog names an original that this helper does not create. Tests
    // use that for a file already gone and for paths that lead outside the root.
    if (write_file) testing::write_text(lib->root / rel, "jpeg bytes");
    testing::insert_asset(*lib->pool, {.id = id.to_string(), .original_path = rel, .hash = h,
                                       .filename = fs::path(rel).filename().string(), .deleted_at = deleted_at});
    return {id, h, rel};
  }

  // Reads the journal in the order it was written, so tests can compare positions as well as
  // contents. A text that does not parse fails the test but is left out of the result, so a later
  // size check may fail as well.
  std::vector<Op> outbox() {
    std::vector<Op> out;
    for (const auto& text : testing::rows(*lib->pool, "SELECT op_json FROM sync_outbox ORDER BY id")) {
      auto op = Op::from_json(text);
      EXPECT_TRUE(op) << text;
      if (op) out.push_back(*op);
    }
    return out;
  }
  // `col` is pasted into the SELECT, so it may be any SQL expression, such as two columns joined
  // with '|'. "no row" tells a purged asset from one whose column is merely empty; callers that
  // expect NULL wrap the column in ifnull.
  std::string column(const Uuid& id, const std::string& col) {
    auto r = testing::rows(*lib->pool, "SELECT " + col + " FROM assets WHERE id = '" + id.to_string() + "'");
    return r.empty() ? "no row" : r[0];
  }
};

std::string entity_of(const hash::ContentHash& h) { return "asset:" + h.to_hex(); }

TEST(AssetMutations, EachChangeJournalsOneOpPerAssetAndConvergesOnAnotherCatalog) {
  World w;
  auto a = w.add(), b = w.add(), c = w.add(), d = w.add();
  // d's stored hash is 31 bytes long: no hash, so its row changes without an op.
  testing::exec_sql(*w.lib->pool, "UPDATE assets SET original_hash = zeroblob(31) WHERE id = ?1", {d.id.to_string()});
  // Two layers are read here: the outer result says the lookup worked, the inner optional whether
  // there is a hash. A malformed hash and an unknown id both succeed with an empty optional.
  EXPECT_FALSE(*content_hash::hash_of_asset(*w.lib, d.id));
  EXPECT_EQ(*content_hash::hash_of_asset(*w.lib, a.id), a.hash);
  EXPECT_FALSE(*content_hash::hash_of_asset(*w.lib, Uuid::new_v4()));

  ASSERT_TRUE(asset_mutations::set_favorite(*w.lib, a.id, true));
  const std::int64_t t = 1'700'000'123'456;
  // b twice and an unknown id: b changes and journals once, the unknown id not at all.
  ASSERT_TRUE(asset_mutations::soft_delete(*w.lib, {a.id, b.id, c.id, b.id, Uuid::new_v4(), d.id}, t));
  // An empty list is a success that journals nothing; an op carrying t + 1 would break the size
  // check below.
  ASSERT_TRUE(asset_mutations::soft_delete(*w.lib, {}, t + 1));
  ASSERT_TRUE(asset_mutations::restore(*w.lib, {c.id}));
  // a is in the trash, b stays there; restoring one that is not journals null too.
  ASSERT_TRUE(asset_mutations::restore(*w.lib, {a.id}));
  ASSERT_TRUE(asset_mutations::restore(*w.lib, {a.id}));

  struct Want {
    std::string entity;
    OpField field;
    std::string value;
  };
  // One favourite, three deletes (a, b and c; not d, the repeated b or the unknown id), one
  // restore of c and two of a make seven ops. Within the soft_delete call they follow the order in
  // which the ids were passed.
  const Want want[] = {
      {entity_of(a.hash), OpField::favorite, "true"},
      {entity_of(a.hash), OpField::deleted_at, std::to_string(t)},
      {entity_of(b.hash), OpField::deleted_at, std::to_string(t)},
      {entity_of(c.hash), OpField::deleted_at, std::to_string(t)},
      {entity_of(c.hash), OpField::deleted_at, "null"},
      {entity_of(a.hash), OpField::deleted_at, "null"},
      {entity_of(a.hash), OpField::deleted_at, "null"},
  };
  auto ops = w.outbox();
  ASSERT_EQ(ops.size(), std::size(want));
  for (std::size_t i = 0; i < ops.size(); ++i) {
    SCOPED_TRACE("op " + std::to_string(i));
    EXPECT_EQ(ops[i].entity.format(), want[i].entity);
    EXPECT_EQ(ops[i].value.field(), want[i].field);
    std::string value;
    // The type asked of the value has to fit the field: a favourite holds a bool, deleted_at an
    // optional time whose empty state means "not in the trash".
    if (want[i].field == OpField::favorite) value = ops[i].value.get<bool>() ? "true" : "false";
    else {
      auto v = ops[i].value.get<std::optional<std::int64_t>>();
      value = v ? std::to_string(*v) : "null";
    }
    EXPECT_EQ(value, want[i].value);
    // Clocks must rise strictly, even between ops of the same call. The replay below delivers the
    // ops shuffled, and a's delete must still lose to its later restores.
    if (i > 0) {
      EXPECT_LT(ops[i - 1].hlc, ops[i].hlc);
    }
  }
  // Going through the trash and back leaves the favourite flag as it was.
  EXPECT_EQ(w.column(a.id, "favorite || '|' || ifnull(deleted_at, 'null')"), "1|null");
  EXPECT_EQ(w.column(b.id, "deleted_at"), std::to_string(t));
  EXPECT_EQ(w.column(c.id, "ifnull(deleted_at, 'null')"), "null");
  // Without a usable hash d is still trashed locally; what it lacks is the op.
  EXPECT_EQ(w.column(d.id, "deleted_at"), std::to_string(t));

  // Another device with the same three assets, receiving the ops shuffled, some
  // twice and in batches, ends with the same replicated rows.
  const std::string no_hash = "assets: " + std::string(62, '0');
  // The 31 zero bytes of d's hash print as 62 hex digits, which is the prefix dropped here. d was
  // not journalled, so the other catalog cannot know it and its row would count as a difference.
  auto filtered = [&](std::vector<std::string> all) {
    std::erase_if(all, [&](const std::string& r) { return r.starts_with(no_hash); });
    return all;
  };
  for (int seed = 0; seed < 3; ++seed) {
    // The assets get new ids and another filename here, so the ops can find them by content hash
    // alone.
    World other;
    for (const auto* x : {&a, &b, &c})
      testing::insert_asset(*other.lib->pool, {.id = Uuid::new_v4().to_string(), .original_path = x->path,
                                               .hash = x->hash, .filename = "f.jpg"});
    // Seeding from the loop number makes a failing order repeatable; the message names the seed.
    std::mt19937_64 rng(seed);
    testing::apply_in_batches(*other.lib->pool, ops, rng, seed == 1);
    EXPECT_EQ(testing::difference(filtered(testing::replicated(*w.lib->pool)), testing::replicated(*other.lib->pool)),
              "")
        << "seed " << seed;
  }
}

// Checks that calls with far more ids than a hand-made test would pass still change, journal and
// purge each asset once.
TEST(AssetMutations, ThousandsOfIdsInOneCall) {
  World w;
  std::vector<testing::AssetRow> rows;
  std::vector<Uuid> ids;
  for (int i = 0; i < 5000; ++i) {
    const Uuid id = Uuid::new_v4();
    ids.push_back(id);
    rows.push_back({.id = id.to_string(), .original_path = "p/" + std::to_string(i) + ".jpg",
                    .hash = hash::ContentHash::of_bytes("many " + std::to_string(i)), .filename = "x.jpg"});
  }
  // Rows only: no originals are written, so the purge at the end meets 5000 files that are already
  // missing.
  testing::insert_assets(*w.lib->pool, rows);
  auto with_repeats = ids;
  // 5100 ids go in with the first 100 repeated, and the counts below must stay at 5000.
  with_repeats.insert(with_repeats.end(), ids.begin(), ids.begin() + 100);
  ASSERT_TRUE(asset_mutations::soft_delete(*w.lib, with_repeats, 42));
  EXPECT_EQ(testing::query_int(*w.lib->pool, "SELECT COUNT(*) FROM assets WHERE deleted_at = 42"), 5000);
  EXPECT_EQ(testing::query_int(*w.lib->pool, "SELECT COUNT(*) FROM sync_outbox"), 5000);
  ASSERT_TRUE(asset_mutations::restore(*w.lib, ids));
  EXPECT_EQ(testing::query_int(*w.lib->pool, "SELECT COUNT(*) FROM assets WHERE deleted_at IS NULL"), 5000);
  // The journal grows with each change, 5000 deletes plus 5000 restores, while the field clock
  // keeps one row per asset and field and so stays at 5000.
  EXPECT_EQ(testing::query_int(*w.lib->pool, "SELECT COUNT(*) FROM sync_outbox"), 10000);
  EXPECT_EQ(testing::query_int(*w.lib->pool, "SELECT COUNT(*) FROM sync_field_clock WHERE field = 'deleted_at'"), 5000);

  // The assets were restored just before, so this also shows that purge does not require them to
  // be in the trash. Its result counts assets, not ids passed: 5000 for 5100.
  auto purged = asset_mutations::purge(*w.lib, with_repeats);
  ASSERT_TRUE(purged) << purged.error().display();
  EXPECT_EQ(*purged, 5000u);
  EXPECT_EQ(testing::query_int(*w.lib->pool, "SELECT COUNT(*) FROM assets"), 0);
  EXPECT_EQ(testing::query_int(*w.lib->pool, "SELECT COUNT(*) FROM sync_outbox WHERE op_json LIKE '%file_removed%'"),
            5000);
}

TEST(AssetMutations, PurgeRemovesRowsFilesAndFacesButNothingOutsideTheRoot) {
  World w;
  // Declared before the purges so that what they log is captured for the check near the end.
  testing::LogCapture log;
  auto a = w.add();
  auto other = w.add();
  // A path inside a dot folder is an ordinary original on this device but is not visible to
  // others, so it is purged without an op.
  auto hidden = w.add(".private/h.jpg");
  auto gone = w.add("photos/gone.jpg", false);
  // Catalog paths that try to leave the root: a ".." and a folder that is a link.
  const fs::path outside = w.dir / "outside";
  testing::write_text(outside / "x.jpg", "keep me");
  testing::write_text(outside / "y.jpg", "keep me too");
  fs::create_symlink(outside, w.lib->root / "link");
  // No file is written for these two: writing through the catalog path could replace the "keep me"
  // texts that must survive.
  auto escape = w.add("../outside/x.jpg", false);
  auto linked = w.add("link/y.jpg", false);

  // a's derived files, thumbnails and rows.
  const fs::path root = w.lib->root;
  const std::string hex = a.hash.to_hex();
  // Thumbnails sit in a folder named after the first two hex digits of the hash; the same relative
  // path goes into the thumbs row below.
  const std::string thumb_rel = ".vornelic/thumbnails/" + hex.substr(0, 2) + "/" + hex + ".512.webp";
  testing::write_text(root / thumb_rel, "thumb");
  testing::exec_sql(*w.lib->pool,
                    "INSERT INTO thumbs (asset_id, size, path, width, height, generated_at) VALUES (?1, 512, ?2, 1, 1, 0)",
                    {a.id.to_string(), thumb_rel});
  const Uuid face1 = Uuid::new_v4(), face2 = Uuid::new_v4(), face_other = Uuid::new_v4();
  const fs::path crop = library::face_crop_path(root, a.hash, face1);
  // The decoy differs from a's hash in the last of its 64 digits alone: a final 0 becomes 1,
  // anything else becomes 0. It lies in the crop's folder and carries the id of a's own second
  // face, so cleaning up by a shortened hash or by face id would delete it.
  std::string decoy_name = hex.substr(0, 63) + (hex[63] == '0' ? "1" : "0") + "." + face2.to_string() + ".webp";
  const fs::path decoy = crop.parent_path() / decoy_name;
  for (const fs::path& p : {library::proxy_path(root, a.hash), library::mask_path(root, a.hash), crop, decoy})
    testing::write_text(p, "derived");
  for (const auto& [face, asset] : {std::pair{face1, a.id}, std::pair{face2, a.id}, std::pair{face_other, other.id}})
    testing::exec_sql(*w.lib->pool, "INSERT INTO faces (id, asset_id) VALUES (?1, ?2)",
                      {face.to_string(), asset.to_string()});
  testing::exec_sql(*w.lib->pool, "INSERT INTO face_embeddings (face_id, embedding, dim) VALUES (?1, x'00', 1)",
                    {face1.to_string()});
  testing::exec_sql(*w.lib->pool, "INSERT INTO exif (asset_id, json) VALUES (?1, '{}')", {a.id.to_string()});
  {
    // The block ends the use of this connection before the purge below needs one from the pool.
    auto conn = w.lib->pool->acquire();
    ASSERT_TRUE(conn);
    search::fts_writer::FtsRow doc;
    doc.filename = "searchable";
    // Both documents contain the same word, so the single match expected after the first purge
    // must be the one of `other`, which is still there.
    for (const auto* x : {&a, &other}) ASSERT_TRUE(search::fts_writer::write_row(**conn, x->id.to_string(), doc));
  }
  testing::exec_sql(*w.lib->pool, "INSERT INTO edits (asset_id, version, stack_json, updated_at) VALUES (?1, 1, '{\"ops\":[]}', 0)",
                    {a.id.to_string()});

  // a, hidden and gone make three. The unknown id and the second mention of a add nothing, and a
  // missing original does not stop its row from going.
  auto purged = asset_mutations::purge(*w.lib, {a.id, hidden.id, gone.id, Uuid::new_v4(), a.id});
  ASSERT_TRUE(purged) << purged.error().display();
  EXPECT_EQ(*purged, 3u);
  EXPECT_EQ(testing::query_int(*w.lib->pool, "SELECT COUNT(*) FROM assets_fts WHERE assets_fts MATCH 'searchable'"), 1)
      << "a's search document went with it";
  // Originals that cannot be removed beneath the root keep their assets (a file
  // without a row would be imported again); the others in the call still go.
  auto refused = asset_mutations::purge(*w.lib, {escape.id, linked.id, other.id});
  // The call reports an error although part of it took effect: `other`, listed after the two
  // refused assets, is gone from the catalog below. An error from purge therefore does not mean
  // that nothing changed.
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("path leaves the library root"), std::string::npos)
      << refused.error().display();

  for (const auto* x : {&a, &hidden, &gone, &other}) EXPECT_EQ(w.column(x->id, "id"), "no row") << x->path;
  // The refused assets keep their rows, so the catalog still accounts for them.
  for (const auto* x : {&escape, &linked}) EXPECT_EQ(w.column(x->id, "id"), x->id.to_string()) << x->path;
  EXPECT_EQ(testing::rows(*w.lib->pool, "SELECT id FROM faces"), std::vector<std::string>{});
  EXPECT_EQ(testing::query_int(*w.lib->pool, "SELECT COUNT(*) FROM face_embeddings"), 0);
  EXPECT_EQ(testing::query_int(*w.lib->pool, "SELECT COUNT(*) FROM thumbs"), 0);
  EXPECT_EQ(testing::query_int(*w.lib->pool, "SELECT COUNT(*) FROM exif"), 0);
  EXPECT_EQ(testing::query_int(*w.lib->pool, "SELECT COUNT(*) FROM assets_fts_map"), 0);
  EXPECT_EQ(testing::query_int(*w.lib->pool, "SELECT COUNT(*) FROM edits"), 1) << "edit stacks stay for other devices";

  // Covers both purges: a's original with its derived files, the hidden original, and the original
  // of `other` from the call that returned an error.
  for (const fs::path& p : {root / a.path, root / thumb_rel, library::proxy_path(root, a.hash),
                            library::mask_path(root, a.hash), crop, root / hidden.path, root / other.path})
    EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(decoy)) << "shares only 63 digits of the hash";
  EXPECT_EQ(testing::read_text(outside / "x.jpg"), "keep me");
  EXPECT_EQ(testing::read_text(outside / "y.jpg"), "keep me too");
  // The link itself must stay as well; neither it nor what it points to belongs to the purged
  // assets.
  EXPECT_TRUE(fs::is_symlink(root / "link"));

  // One file_removed op per purged original that other devices can see.
  std::vector<std::string> removed;
  // The fixtures write their rows straight into the tables, which journals nothing, so the purges
  // account for the whole outbox.
  for (const Op& op : w.outbox()) {
    ASSERT_EQ(op.value.field(), OpField::file_removed);
    removed.push_back(op.entity.format() + " " + op.value.get<std::string>());
  }
  // Three ops for four purged assets: hidden is missing because its path starts with a dot folder.
  // The op carries the path along with the entity, and gone is announced although its file was
  // missing already.
  EXPECT_EQ(removed, (std::vector<std::string>{entity_of(a.hash) + " " + a.path, entity_of(gone.hash) + " " + gone.path,
                                               entity_of(other.hash) + " " + other.path}));
  // An original already gone is no failure and no log line.
  EXPECT_EQ(log.count("gone.jpg"), 0) << log.text();

  // Purging nothing is a success with a count of zero.
  EXPECT_EQ(*asset_mutations::purge(*w.lib, {}), 0u);
}

TEST(AssetMutations, VisiblePaths) {
  using namespace std::string_view_literals;
  // The path is a string_view so that a case can hold a NUL. With the sv suffix the length
  // includes what follows it; a plain literal would stop at the NUL and test "2023/a.jpg", which
  // is visible.
  struct Case {
    std::string_view path;
    bool visible;
  };
  // A NUL would be cut where the OS reads the path: "2023/a.jpg\0x" names 2023/a.jpg.
  const Case cases[] = {{"a.jpg", true},      {"2024/05/a b.jpg", true}, {"", false},         {".vornelic/x", false},
                        {"a/.hidden/b", false}, {"a//b", false},          {"a/", false},        {"/a", false},
                        {"c:/a", false},        {"a\\b", false},          {"../a", false},      {"a/..b", false},
                        {"2023/a.jpg\0x"sv, false}, {"a\x01.jpg", false},  {"a\tb.jpg", false},  {"a\x1f.jpg", false},
                        {"a\x7f.jpg", false},     {"caf\u00e9.jpg", true}};
  // Accepted are relative paths with forward slashes whose parts are neither empty nor start with
  // a dot. Control characters up to 0x1f and 0x7f are refused, while spaces and the UTF-8 bytes of
  // an é pass.
  for (const auto& c : cases) EXPECT_EQ(library::share_status::is_visible_path(c.path), c.visible) << c.path;
}

TEST(EditStackRows, StoreAndLoadThroughTheJournal) {
  World w;
  auto a = w.add(), nohash = w.add();
  testing::exec_sql(*w.lib->pool, "UPDATE assets SET original_hash = zeroblob(31) WHERE id = ?1",
                    {nohash.id.to_string()});
  using editor::EditStack;
  struct Case {
    const char* what;
    EditStack stack;
    const char* version;  // of the row afterwards, "none" for no row
  };
  // The row's version depends on the ops in the stack: adjust and crop are stored as 1, background
  // removal and masked adjust as 2. The order matters, because all cases use the same asset: each
  // replaces the row before it, and the empty stack comes last so that there is a row to remove.
  const Case cases[] = {
      {"adjust and crop", EditStack{{editor::Adjust{.exposure = 0.5f}, editor::CropRotate{0, 0, 4, 4, 0}}}, "1"},
      {"background removal", EditStack{{editor::BackgroundRemoval{}}}, "2"},
      {"masked adjust", EditStack{{editor::MaskedAdjust{}}}, "2"},
      {"no ops", EditStack{}, "none"},
  };
  // Adding photos journals nothing, so this starts at zero; the loop raises it by one per store
  // and the check after the loop relies on its final value.
  std::size_t ops_before = w.outbox().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(edit_stack::store_edit_stack(*w.lib, a.id, c.stack, 777));
    auto ops = w.outbox();
    // Storing the empty stack journals an op too, or other devices would keep the old edits.
    ASSERT_EQ(ops.size(), ++ops_before);
    // A journalled stack's row takes its op's time, as on every other device.
    auto row = testing::rows(*w.lib->pool, "SELECT version, updated_at FROM edits WHERE asset_id = '" +
                                               a.id.to_string() + "'");
    // The 777 passed to the store must not show up in the row: the expected time comes from the
    // op's clock. The columns come back joined, for example "2|" followed by that time.
    EXPECT_EQ(row.empty() ? "none" : row[0],
              std::string(c.version) + (row.empty() ? "" : "|" + std::to_string(oplog::op_time(ops.back()))));
    auto loaded = edit_stack::load_edit_stack(*w.lib->pool, a.id);
    ASSERT_TRUE(loaded);
    // An empty stack is stored as no stack at all, so loading gives an empty optional and the op
    // carries one too.
    if (c.stack.ops.empty()) EXPECT_FALSE(*loaded);
    else EXPECT_EQ(**loaded, c.stack);
    EXPECT_EQ(ops.back().value.field(), OpField::edit_stack);
    const auto& value = ops.back().value.get<std::optional<EditStack>>();
    if (c.stack.ops.empty()) EXPECT_FALSE(value);
    else EXPECT_EQ(value, c.stack);
  }
  // An asset without a usable hash gets its row, no op.
  ASSERT_TRUE(edit_stack::store_edit_stack(*w.lib, nohash.id, EditStack{{editor::Adjust{}}}, 1));
  EXPECT_EQ(w.outbox().size(), ops_before);
  // The missing hash affects the journal only; the edit can still be loaded on this device.
  EXPECT_TRUE(*edit_stack::load_edit_stack(*w.lib->pool, nohash.id));

  // Stored texts: an empty op list loads as an empty stack; bad JSON fails.
  testing::exec_sql(*w.lib->pool, "UPDATE edits SET stack_json = '{\"ops\":[]}' WHERE asset_id = ?1",
                    {nohash.id.to_string()});
  auto empty = edit_stack::load_edit_stack(*w.lib->pool, nohash.id);
  // Unlike a stack stored empty, which leaves no row, this row exists, so the result is a stack
  // with no ops and not an absent one.
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->ops.empty());
  testing::exec_sql(*w.lib->pool, "UPDATE edits SET stack_json = 'not json' WHERE asset_id = ?1",
                    {nohash.id.to_string()});
  auto bad = edit_stack::load_edit_stack(*w.lib->pool, nohash.id);
  // Malformed text has to surface as an error; reported as "no stack", it would look like an
  // unedited photo.
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().display().starts_with("stored edit stack JSON is malformed: ")) << bad.error().display();
  EXPECT_FALSE(*edit_stack::load_edit_stack(*w.lib->pool, Uuid::new_v4()));
}

}  // namespace
}  // namespace vornelic::query
