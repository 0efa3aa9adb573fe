// The edit stack commands through the dispatcher, on a library made by
// library_create in a temp home.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/library/library.h"
#include "core/library/paths.h"
#include "tests/app/home_harness.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/convergence.h"
#include "tests/support/log_capture.h"
#include "tests/support/sized_images.h"

namespace vornelic::app {
namespace {

namespace fs = std::filesystem;

// A string value is taken bare, without its JSON quotes, so errors compare as plain text; any
// other value is dumped, so an empty stack reads as {"ops":[]}.
std::string text_of(const Reply& r) { return r.value.is_string() ? r.value.get<std::string>() : r.value.dump(); }

// A home with one library already created and open in it. The helpers send the edit commands
// through call(), while row(), outbox() and add() go straight to the library's database, so a test
// can compare what a command replied with what it stored.
struct Editor : testing::HomeHarness {
  std::shared_ptr<library::Library> lib;
  // Numbers the contents "c0", "c1" and so on, so each added asset gets a hash of its own and with
  // it a mask path of its own.
  int next = 0;
  Editor() {
    state.set_device(vornelic::testing::make_device(dir / "local").context);
    // EXPECT and not ASSERT: gtest's fatal assertions return from the function, which a
    // constructor does not allow.
    EXPECT_TRUE(call("library_create", R"({"path": null})").ok);
    lib = state.library();
  }
  struct Added {
    std::string id;
    hash::ContentHash hash;
  };
  // Writes the asset's row directly, with no import and no image file behind it. Tests read the
  // outbox count after adding, so they don't depend on what this insert does to it.
  Added add() {
    Added a{Uuid::new_v4().to_string(), hash::ContentHash::of_bytes("c" + std::to_string(next++))};
    vornelic::testing::insert_asset(*lib->pool, {.id = a.id, .original_path = a.id + ".jpg", .hash = a.hash,
                                                 .filename = a.id + ".jpg"});
    return a;
  }
  // The stack is spliced in as raw JSON, not as a quoted string, so a test can send any shape,
  // including ones the reader refuses.
  Reply set(const std::string& id, const std::string& stack) {
    return call("editor_set_stack", R"({"id": ")" + id + R"(", "stack": )" + stack + "}");
  }
  Reply get(const std::string& id) { return call("editor_get_stack", R"({"id": ")" + id + R"("})"); }
  Reply revert(const std::string& id) { return call("editor_revert", R"({"id": ")" + id + R"("})"); }
  // Gives "version|stack_json", or "none" without a row. That tells a missing row from a stored
  // empty stack, which editor_get_stack's reply alone cannot.
  std::string row(const std::string& id) {
    auto rows = vornelic::testing::rows(*lib->pool, "SELECT version || '|' || stack_json FROM edits WHERE asset_id = '" +
                                                        id + "'");
    return rows.empty() ? "none" : rows[0];
  }
  std::int64_t outbox() { return vornelic::testing::query_int(*lib->pool, "SELECT count(*) FROM sync_outbox"); }
  // The mask's path comes from the content hash, not from the asset's id.
  fs::path mask(const Added& a) { return library::mask_path(lib->root, a.hash); }
};

// The nine adjust members after exposure, in the order the writer puts them. Expected stacks are
// compared as text, so both the order and the 0.0 form matter.
constexpr const char* kZeros =
    R"("highlights":0.0,"shadows":0.0,"contrast":0.0,"brightness":0.0,"saturation":0.0,"vibrance":0.0,"warmth":0.0,"tint":0.0,"sharpness":0.0)";

TEST(EditorCommands, NeedAnOpenLibrary) {
  testing::HomeHarness h;
  const std::string id = R"("id": "67e55044-10b1-426f-9247-bb680e5fe0c8")";
  // The arguments are well formed for each command, so the missing library is the only thing left
  // to refuse.
  for (const auto& [name, args] : {std::pair{"editor_get_stack", "{" + id + "}"},
                                   std::pair{"editor_revert", "{" + id + "}"},
                                   std::pair{"editor_set_stack", "{" + id + R"(, "stack": {"ops": []}})"}}) {
    auto reply = h.call(name, args);
    EXPECT_FALSE(reply.ok) << name;
    EXPECT_EQ(text_of(reply), "no library is currently open") << name;
  }
}

TEST(EditorCommands, SetThenGetRepliesTheWritersFormAndKeepsTheVersion) {
  Editor h;
  const auto a = h.add();
  // No row: the empty stack.
  EXPECT_EQ(text_of(h.get(a.id)), R"({"ops":[]})");

  const std::string adjust = std::string(R"({"type":"adjust","exposure":1.0,)") + kZeros + "}";
  const std::string masked =
      std::string(R"({"type":"masked_adjust","mask":"subject","invert":true,"adjust":{"exposure":0.5,)") + kZeros + "}}";
  const std::string crop = R"({"type":"crop_rotate","rect_x":1,"rect_y":2,"rect_w":3,"rect_h":4,"rotation_deg":-7.5})";
  struct Case {
    const char* what;
    std::string stack;
    std::string version;  // of the row afterwards
    std::string reply;    // and its stack_json
  };
  // Both cases run on the same asset, so the second replaces the first's row. The "version": 9
  // sent in the first is not what gets stored: its row has version 1.
  const Case cases[] = {
      // Exposure as an integer, the other nine missing, unknown members skipped.
      {"adjust and crop",
       R"({"ops": [{"exposure": 1, "blur": 3, "type": "adjust"},
          {"type": "crop_rotate", "rect_x": 1, "rect_y": 2, "rect_w": 3, "rect_h": 4, "rotation_deg": -7.5}],
          "version": 9})",
       "1", "{\"ops\":[" + adjust + "," + crop + "]}"},
      {"masked adjustment, positional stack",
       R"([[{"type": "masked_adjust", "mask": "subject", "invert": true, "adjust": {"exposure": 0.5}}]])", "2",
       "{\"ops\":[" + masked + "]}"},
  };
  // Carried on through the test: each accepted set must add exactly one outbox row, and the
  // refused one none.
  std::int64_t ops = h.outbox();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto set = h.set(a.id, c.stack);
    EXPECT_TRUE(set.ok) << text_of(set);
    EXPECT_TRUE(set.value.is_null());
    EXPECT_EQ(h.row(a.id), c.version + "|" + c.reply);
    EXPECT_EQ(h.outbox(), ++ops);
    auto got = h.get(a.id);
    ASSERT_TRUE(got.ok) << text_of(got);
    EXPECT_EQ(got.value.dump(), c.reply);
  }

  // A stack the reader refuses is an invalid argument and changes nothing.
  auto bad = h.set(a.id, R"({"ops": [{"type": "Adjust"}]})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(text_of(bad),
            "invalid args `stack` for command `editor_set_stack`: unknown variant `Adjust`, expected one of `adjust`, "
            "`crop_rotate`, `masked_adjust`, `background_removal`");
  // Still the second case's row: the refusal came before anything was written.
  EXPECT_EQ(h.row(a.id), "2|" + cases[1].reply);
  EXPECT_EQ(h.outbox(), ops);

  // An empty stack clears the row and journals null, as revert does.
  EXPECT_TRUE(h.set(a.id, R"({"ops": []})").ok);
  EXPECT_EQ(h.row(a.id), "none");
  EXPECT_EQ(h.outbox(), ops + 1);
}

// An id that names no asset was stored anyway (a row no device would ever
// hear of): it is refused and nothing is written.
TEST(EditorCommands, AnIdNamingNoAssetIsRefusedAndNothingIsWritten) {
  Editor h;
  h.add();
  const std::string nobody = Uuid::new_v4().to_string();
  const std::int64_t ops = h.outbox();
  // Both commands have run before the loop body starts, so the row and outbox checks below cover
  // the two together.
  for (auto reply : {h.set(nobody, R"({"ops": [{"type": "adjust", "exposure": 1}]})"), h.revert(nobody)}) {
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(text_of(reply), "asset " + nobody + " not found");
  }
  EXPECT_EQ(h.row(nobody), "none");
  EXPECT_EQ(h.outbox(), ops);
  // Reading is not refused for an unknown id: it gets the same empty stack as an asset without
  // edits.
  EXPECT_EQ(text_of(h.get(nobody)), R"({"ops":[]})");
}

TEST(EditorCommands, AMalformedStoredStackFailsGetButIsStillReplaced) {
  Editor h;
  const auto a = h.add();
  // Inserted behind the command's back, with a null where the reader wants a number.
  vornelic::testing::exec_sql(*h.lib->pool,
                              "INSERT INTO edits (asset_id, version, stack_json, updated_at) VALUES (?1, 1, ?2, 1)",
                              {a.id, R"({"ops": [{"type": "adjust", "exposure": null}]})"});
  auto got = h.get(a.id);
  EXPECT_FALSE(got.ok);
  EXPECT_TRUE(text_of(got).starts_with("stored edit stack JSON is malformed: invalid type: null, expected f32"))
      << text_of(got);
  // Succeeds although the stored row cannot be parsed, so a broken stack can be replaced without
  // reading it first.
  EXPECT_TRUE(h.set(a.id, R"({"ops": [{"type": "background_removal", "mask": "subject"}]})").ok);
  EXPECT_EQ(text_of(h.get(a.id)), R"({"ops":[{"type":"background_removal","mask":"subject"}]})");
  EXPECT_TRUE(h.revert(a.id).ok);
  EXPECT_EQ(h.row(a.id), "none");
}

TEST(EditorCommands, RevertClearsTheStackAndRemovesTheMask) {
  Editor h;
  const auto a = h.add(), b = h.add();
  // Captures for the rest of the test, so counts add up: 0 after the loop, then 1 after the failed
  // removal.
  vornelic::testing::LogCapture log;
  // With a mask file: gone afterwards; without one: nothing logged.
  fs::create_directories(h.mask(a).parent_path());
  // Not a real image; only the file's presence at the path matters to revert.
  vornelic::testing::write_text(h.mask(a), "png");
  for (const auto& asset : {a, b}) {
    ASSERT_TRUE(h.set(asset.id, R"({"ops": [{"type": "adjust", "exposure": 1}]})").ok);
    auto reply = h.revert(asset.id);
    EXPECT_TRUE(reply.ok) << text_of(reply);
    EXPECT_TRUE(reply.value.is_null());
    EXPECT_EQ(h.row(asset.id), "none");
  }
  EXPECT_FALSE(fs::exists(h.mask(a)));
  // This text is also part of the warning expected further down, so a zero here shows that b's
  // missing mask was not reported as a failure.
  EXPECT_EQ(log.count("subject mask"), 0) << log.text();

  // A mask that cannot be removed (a folder holding a file stands at its path)
  // came after the revert had committed: it is logged, and the reply is null.
  ASSERT_TRUE(h.set(a.id, R"({"ops": [{"type": "adjust", "exposure": 1}]})").ok);
  // Possible only because the first revert removed the file at this path. The file put inside
  // keeps the folder from being removed as an empty one would be.
  fs::create_directories(h.mask(a));
  vornelic::testing::write_text(h.mask(a) / "x", "x");
  auto reply = h.revert(a.id);
  EXPECT_TRUE(reply.ok) << text_of(reply);
  EXPECT_TRUE(reply.value.is_null());
  // The edit is gone even though its mask could not be removed.
  EXPECT_EQ(h.row(a.id), "none");
  EXPECT_EQ(log.count("could not remove the subject mask on revert"), 1) << log.text();
  EXPECT_EQ(log.count("mask=" + h.mask(a).string()), 1) << log.text();
}

}  // namespace
}  // namespace vornelic::app
