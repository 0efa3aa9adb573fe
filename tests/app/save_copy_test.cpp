// Save as copy through the dispatcher, on a library made by library_create in a
// temp home: the copy's name, its stages, cancel, content the library already
// holds, the capture time every device reads, a folder whose name is not
// UTF-8, and what fails before anything is written.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <functional>

#include "core/exif/parse.h"
#include "core/import/save_copy.h"
#include "core/import/sweep.h"
#include "core/util/unique_fd.h"
#include "core/library/library.h"
#include "tests/app/home_harness.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/sized_images.h"

namespace vornelic::app {
namespace {

namespace fs = std::filesystem;
namespace save_copy = import::save_copy;

std::string text_of(const Reply& r) { return r.value.is_string() ? r.value.get<std::string>() : r.value.dump(); }

// A page whose channel messages can act the moment they arrive.
class HookedView final : public WebViewPort {
 public:
  std::string_view label() const override { return "main"; }
  Result<void, std::string> deliver(std::uint32_t, const Json& message) override {
    std::lock_guard g(lock_);
    messages_.push_back(message.dump());
    if (on_message) on_message(message);
    return {};
  }
  std::vector<std::string> messages() {
    std::lock_guard g(lock_);
    return messages_;
  }
  std::function<void(const Json&)> on_message;

 private:
  std::mutex lock_;
  std::vector<std::string> messages_;
};

struct Saver : testing::HomeHarnessOf<HookedView> {
  std::shared_ptr<library::Library> lib;
  int next = 0;
  Saver() {
    state.set_device(vornelic::testing::make_device(dir / "local").context);
    EXPECT_TRUE(call("library_create", R"({"path": null})").ok);
    lib = state.library();
  }
  // A real photo in the library and its catalog row.
  std::string add(const std::string& rel, std::optional<std::int64_t> capture = 1'700'000'000'789) {
    fs::create_directories((lib->root / rel).parent_path());
    vornelic::testing::make_sized_image(lib->root / rel, 64 + next, 48);
    const std::string id = Uuid::new_v4().to_string();
    vornelic::testing::insert_asset(*lib->pool, {.id = id, .original_path = rel,
                                                 .hash = hash::ContentHash::of_bytes(vornelic::testing::read_text(lib->root / rel)),
                                                 .filename = fs::path(rel).filename().string(), .width = 64 + next,
                                                 .height = 48, .capture_time = capture});
    ++next;
    return id;
  }
  Reply save(const std::string& id, const std::string& stack) {
    return call("editor_save_copy",
                R"({"id": ")" + id + R"(", "stack": )" + stack + R"(, "onProgress": "__CHANNEL__:7"})");
  }
  std::int64_t count(const std::string& sql, const std::vector<std::optional<std::string>>& args = {}) {
    return vornelic::testing::query_int(*lib->pool, sql, args);
  }
  std::vector<std::string> staging_files(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().filename().string().starts_with(".save-copy-")) out.push_back(e.path().filename().string());
    return out;
  }
};

constexpr const char* kExposure = R"({"ops": [{"type": "adjust", "exposure": 0.5}]})";

TEST(SaveCopy, CopyNamesAndStagingNames) {
  vornelic::testing::TempDir dir;
  vornelic::testing::write_text(dir / "IMG_1.jpg", "x");
  vornelic::testing::write_text(dir / "IMG_1_edited_1.jpg", "x");
  struct Case {
    std::string base;
    std::optional<std::string> name;  // in the same folder
  };
  const Case cases[] = {
      {"IMG_1.jpg", "IMG_1_edited_2.jpg"},
      {"scan.PNG", "scan_edited_1.png"},
      {"IMG_2.HEIC", "IMG_2_edited_1.jpg"},
      {"raw", "raw_edited_1.jpg"},
      {".hidden", ".hidden_edited_1.jpg"},  // a leading dot starts no extension
      {"a.b.png", "a.b_edited_1.png"},
      {"bad\xff.jpg", "bad\xEF\xBF\xBD_edited_1.jpg"},
      {"..", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto got = save_copy::edited_copy_name(dir / c.base);
    if (!c.name) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, dir / *c.name);
  }
  const fs::path staged = save_copy::staging_path(dir / "IMG_1_edited_2.jpg");
  EXPECT_EQ(staged.parent_path(), dir.path());
  EXPECT_TRUE(staged.filename().string().starts_with(".save-copy-")) << staged;
  EXPECT_TRUE(staged.filename().string().ends_with("-IMG_1_edited_2.jpg")) << staged;
  EXPECT_EQ(staged.filename().string().size(), std::string(".save-copy-").size() + 36 + 1 + 18);
  EXPECT_TRUE(save_copy::staging_path(dir / "bad\xff.jpg").filename().string().ends_with("-save-copy"));
}

TEST(SaveCopy, ACopyIsImportedWithThePhotosTimeInItsOwnExif) {
  Saver h;
  const std::string id = h.add("2024/IMG_1.jpg");
  ASSERT_TRUE(h.call("editor_set_stack", R"({"id": ")" + id + R"(", "stack": )" + kExposure + "}").ok);
  auto reply = h.save(id, kExposure);
  ASSERT_TRUE(reply.ok) << text_of(reply);
  const fs::path copy = h.lib->root / "2024/IMG_1_edited_1.jpg";
  EXPECT_EQ(reply.value["dest"], copy.string());
  const std::string copy_id = reply.value["asset_id"];
  EXPECT_NE(copy_id, id);
  EXPECT_EQ(h.view->messages(), (std::vector<std::string>{R"({"stage":"rendering"})", R"({"stage":"importing"})"}));
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_TRUE(h.staging_files(copy.parent_path()).empty());
  // The photo's edits are cleared; the copy has none.
  EXPECT_EQ(h.count("SELECT count(*) FROM edits"), 0);
  // The time to the second, in this catalog and in the file every other device reads.
  EXPECT_EQ(h.count("SELECT capture_time FROM assets WHERE id = ?1", {copy_id}), 1'700'000'000'000);
  auto exif = exif::parse::read_exif(vornelic::testing::read_text(copy));
  ASSERT_TRUE(exif.capture);
  EXPECT_EQ(exif.capture->capture_local_ms, 1'700'000'000'000);
  EXPECT_EQ(exif.capture->offset_minutes, 0);
  // The new file is journalled for the other devices.
  EXPECT_EQ(h.count("SELECT count(*) FROM sync_outbox WHERE op_json LIKE '%file_added%IMG_1_edited_1.jpg%'"), 1);
}

// The same render again is content the library holds: the reply names that
// asset and its path (no file was placed at the new name), its capture time
// stays as it is, and the photo's edits are still cleared.
TEST(SaveCopy, ContentAlreadyInTheLibraryNamesThatAssetAndKeepsItsTime) {
  Saver h;
  const std::string id = h.add("IMG_1.jpg");
  auto first = h.save(id, kExposure);
  ASSERT_TRUE(first.ok) << text_of(first);
  const std::string copy_id = first.value["asset_id"];
  vornelic::testing::exec_sql(*h.lib->pool, "UPDATE assets SET capture_time = 42 WHERE id = ?1", {copy_id});
  ASSERT_TRUE(h.call("editor_set_stack", R"({"id": ")" + id + R"(", "stack": )" + kExposure + "}").ok);
  auto again = h.save(id, kExposure);
  ASSERT_TRUE(again.ok) << text_of(again);
  EXPECT_EQ(again.value["asset_id"], copy_id);
  EXPECT_EQ(again.value["dest"], (h.lib->root / "IMG_1_edited_1.jpg").string());
  EXPECT_FALSE(fs::exists(h.lib->root / "IMG_1_edited_2.jpg"));
  EXPECT_EQ(h.count("SELECT capture_time FROM assets WHERE id = ?1", {copy_id}), 42);
  EXPECT_EQ(h.count("SELECT count(*) FROM edits"), 0);
  EXPECT_TRUE(h.staging_files(h.lib->root).empty());
}

TEST(SaveCopy, CancelledWhileRenderingLeavesNothing) {
  Saver h;
  const std::string id = h.add("IMG_1.jpg");
  ASSERT_TRUE(h.call("editor_set_stack", R"({"id": ")" + id + R"(", "stack": )" + kExposure + "}").ok);
  // A cancel from before the save is not for it.
  h.state.cancel_flag(JobKind::save_copy)->store(true);
  h.view->on_message = [&](const Json& m) {
    if (m["stage"] == "rendering") h.state.cancel_flag(JobKind::save_copy)->store(true);
  };
  const std::int64_t assets = h.count("SELECT count(*) FROM assets");
  auto reply = h.save(id, kExposure);
  ASSERT_TRUE(reply.ok) << text_of(reply);
  EXPECT_TRUE(reply.value.is_null());
  EXPECT_EQ(h.view->messages(), std::vector<std::string>{R"({"stage":"rendering"})"});
  EXPECT_EQ(h.count("SELECT count(*) FROM assets"), assets);
  EXPECT_TRUE(h.staging_files(h.lib->root).empty());
  EXPECT_FALSE(fs::exists(h.lib->root / "IMG_1_edited_1.jpg"));
  EXPECT_EQ(h.count("SELECT count(*) FROM edits"), 1);
}

// A killed save left its staging files in the photo's folder for good: the
// next save there removes them, while its own staging file, locked until it is
// removed, survives a sweep run while it imports.
TEST(SaveCopy, TheNextSaveRemovesWhatAKilledOneLeft) {
  Saver h;
  const std::string id = h.add("2024/IMG_1.jpg");
  const fs::path folder = h.lib->root / "2024";
  const std::string uuid = "0d7c6c2e-5d8b-4b8e-9a35-0f4c1f0e8a11";
  vornelic::testing::write_text(folder / (".save-copy-" + uuid + "-IMG_1_edited_1.jpg"), "killed");
  vornelic::testing::write_text(folder / (".save-copy-" + uuid + "-IMG_1_edited_1.jpg.tmp-" + uuid), "killed early");
  std::vector<std::string> while_importing;
  std::size_t swept_while_importing = 99;
  h.view->on_message = [&](const Json& m) {
    if (m["stage"] != "importing") return;
    util::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    swept_while_importing = import::sweep::remove_save_copy_leftovers(dir.get());
    while_importing = h.staging_files(folder);
  };
  auto reply = h.save(id, kExposure);
  ASSERT_TRUE(reply.ok) << text_of(reply);
  EXPECT_EQ(swept_while_importing, 0u);
  ASSERT_EQ(while_importing.size(), 1u);  // this save's own
  EXPECT_FALSE(while_importing[0].starts_with(".save-copy-" + uuid));
  EXPECT_TRUE(h.staging_files(folder).empty());
  EXPECT_TRUE(fs::exists(folder / "IMG_1_edited_1.jpg"));
}

// A folder whose name is not UTF-8 failed the save after the copy was in and
// the photo's edits were gone (a retry then made _edited_2): its text is made
// before anything is written, and the save goes through.
TEST(SaveCopy, AFolderNamedInAnotherEncodingStillSaves) {
  Saver h;
  const std::string id = h.add("caf\xe9/IMG_1.jpg");
  auto reply = h.save(id, kExposure);
  ASSERT_TRUE(reply.ok) << text_of(reply);
  EXPECT_EQ(reply.value["dest"], (h.lib->root / "caf\xEF\xBF\xBD/IMG_1_edited_1.jpg").string());
  EXPECT_TRUE(fs::exists(h.lib->root / "caf\xe9/IMG_1_edited_1.jpg"));
}

TEST(SaveCopy, WhatFailsBeforeAnythingIsWritten) {
  Saver h;
  const std::string id = h.add("IMG_1.jpg");
  const std::string nobody = Uuid::new_v4().to_string();
  struct Case {
    std::string id;
    std::string stack;
    std::string error;
  };
  const Case cases[] = {
      {nobody, kExposure, "asset " + nobody + " not found"},
      {id, R"({"ops": [{"type": "background_removal", "mask": "subject"}]})",
       "the subject mask for this edit is missing — open the photo in the editor and run Select Subject again"},
      {id, R"({"ops": [{"type": "crop_rotate", "rect_x": 0, "rect_y": 0, "rect_w": 0, "rect_h": 1, "rotation_deg": 0}]})",
       "render failed during export: crop op produced an empty rect (width or height was 0)"},
      {id, R"({"ops": [{"type": "adjust", "exposure": 1e39}]})", ""},
  };
  const std::int64_t assets = h.count("SELECT count(*) FROM assets");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stack);
    auto reply = h.save(c.id, c.stack);
    EXPECT_FALSE(reply.ok);
    if (!c.error.empty()) EXPECT_EQ(text_of(reply), c.error);
    else EXPECT_TRUE(text_of(reply).starts_with("invalid args `stack` for command `editor_save_copy`: ")) << text_of(reply);
  }
  EXPECT_EQ(h.count("SELECT count(*) FROM assets"), assets);
  EXPECT_TRUE(h.staging_files(h.lib->root).empty());
  EXPECT_FALSE(fs::exists(h.lib->root / "IMG_1_edited_1.jpg"));
  auto none = testing::HomeHarness().call("editor_save_copy",
                                          std::string(R"({"id": ")") + nobody + R"(", "stack": {"ops": []}, "onProgress": "__CHANNEL__:1"})");
  EXPECT_EQ(text_of(none), "no library is currently open");
}

}  // namespace
}  // namespace vornelic::app
