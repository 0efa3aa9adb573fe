// The tag commands through the dispatcher in a build without label vectors
// (the shipped state): tagging says why it is not available, a scan marks
// nothing, and an asset's labels are named in the asked locale.
#include <gtest/gtest.h>

#include <string>

#include "app/bridge_message.h"
#include "core/library/library.h"
#include "tests/app/home_harness.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/library_host.h"

namespace vornelic::app {
namespace {

// Gives a string reply bare and any other value as its compact JSON dump. Error texts can
// therefore be compared without quotes, while null, lists and objects compare as JSON.
std::string text_of(const Reply& r) { return r.value.is_string() ? r.value.get<std::string>() : r.value.dump(); }

// Both the status and the refused scan are compared with this whole text, so changing the wording
// means changing it here too.
constexpr const char* kReason =
    "tagging is not available in this build: it carries no label vectors (a build adds them with "
    "-DVORNELIC_LABEL_EMBEDDINGS=<file>)";

// The last row is the telling one: no library is open there either, yet the malformed id is what
// gets reported. Arguments are thus read before the library is looked for, and a well-formed id is
// needed to reach the library error.
TEST(TagCommands, WithoutALibraryOrArguments) {
  testing::HomeHarness h;
  struct Case {
    const char* name;
    std::string args;
    std::string reply;
  };
  const Case cases[] = {
      {"tags_status", "{}", "no library is currently open"},
      {"tags_for_asset", R"({"id":"00000000-0000-4000-8000-000000000001","locale":"de"})",
       "no library is currently open"},
      {"tags_scan_run", R"({"onEvent":"__CHANNEL__:1"})", "no library is currently open"},
      {"tags_for_asset", R"({"id":"nope","locale":"de"})",
       "invalid args `id` for command `tags_for_asset`: UUID parsing failed: invalid character: expected an optional "
       "prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `n` at 1"},
  };
  for (const Case& c : cases) {
    // tags_for_asset appears twice in the table, so the trace carries the arguments as well as the
    // command name.
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    auto reply = h.call(c.name, c.args);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(text_of(reply), c.reply);
  }
}

TEST(TagCommands, AShippedBuildWithoutLabelVectorsSaysSoAndTagsNothing) {
  testing::HomeHarness h;
  // Points the XDG data folder into the harness's own directory for the length of the test, so the
  // result does not hang on what the user running it keeps in theirs.
  vornelic::testing::ScopedEnv data("XDG_DATA_HOME", (h.dir / "data").c_str());
  h.state.set_device(vornelic::testing::make_device(h.dir / "local").context);
  ASSERT_TRUE(h.call("library_create", R"({"path": null})").ok);
  auto lib = h.state.library();
  const std::string id = "00000000-0000-4000-8000-00000000000a";
  // The insert does not name tag_status, yet the row counts as pending below: that is the state a
  // new asset starts in.
  vornelic::testing::exec_sql(*lib->pool,
                              "INSERT INTO assets (id, kind, original_path, original_hash, filename, imported_at) "
                              "VALUES (?1, 'photo', 'a.jpg', randomblob(32), 'a.jpg', 0)",
                              {id});
  vornelic::testing::exec_sql(*lib->pool,
                              "INSERT INTO thumbs (asset_id, size, path, width, height, generated_at) "
                              "VALUES (?1, 512, 'x.webp', 512, 384, 0)",
                              {id});

  auto status = h.call("tags_status");
  ASSERT_TRUE(status.ok) << text_of(status);
  EXPECT_EQ(status.value.at("backend"), "onnx");
  EXPECT_EQ(status.value.at("model_installed"), false);
  EXPECT_EQ(status.value.at("counts").dump(), R"({"pending":1,"tagged":0})");
  EXPECT_EQ(status.value.at("will_tag"), false);
  EXPECT_EQ(status.value.at("labels_available"), false);
  EXPECT_EQ(status.value.at("unavailable_reason"), kReason);

  auto scan = h.call("tags_scan_run", R"({"onEvent":"__CHANNEL__:1"})");
  EXPECT_FALSE(scan.ok);
  EXPECT_EQ(text_of(scan), kReason);
  // The refusal must leave the asset pending. If the scan marked it in any way, a build that does
  // carry label vectors would no longer see it as work to do.
  EXPECT_EQ(vornelic::testing::query_int(*lib->pool, std::string("SELECT COUNT(*) FROM assets WHERE tag_status = 'pending'")), 1);

  // Labels that another device's results or an earlier build stored are named.
  vornelic::testing::exec_sql(*lib->pool,
                              "INSERT INTO asset_tags (asset_id, label_id, probability) VALUES (?1, 'cat', 0.3), "
                              "(?1, 'dog', 0.6), (?1, 'nope', 0.5), (?1, 'beach', 0.3)",
                              {id});
  // The labels come by falling probability: dog at 0.6 leads, then beach before cat at 0.3 each,
  // although cat was inserted first. The label nope would be second with 0.5, but it has no name
  // to show and is dropped without an error.
  auto names = h.call("tags_for_asset", R"({"id":")" + id + R"(","locale":"ja"})");
  ASSERT_TRUE(names.ok) << text_of(names);
  EXPECT_EQ(names.value.dump(), R"(["犬","ビーチ","猫"])");
  // No asset has this id. The reply is an empty list and not an error, the same as for an asset
  // without labels.
  auto none = h.call("tags_for_asset", R"({"id":"00000000-0000-4000-8000-0000000000ff","locale":"en"})");
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(none.value.dump(), "[]");
}

}  // namespace
}  // namespace vornelic::app
