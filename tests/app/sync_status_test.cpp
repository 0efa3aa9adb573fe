// library_sync_status through the dispatcher: the link, both change streams, and
// what keeps the device out of step.
#include <filesystem>

#include <gtest/gtest.h>

#include "core/library/library.h"
#include "core/library/db/transaction.h"
#include "core/oplog/journal.h"
#include "core/oplog/reader.h"
#include "core/oplog/store.h"
#include "core/oplog/writer.h"
#include "tests/app/home_harness.h"
#include "tests/support/sync_fixture.h"

namespace vornelic::app {
namespace {

namespace fs = std::filesystem;
using Harness = testing::HomeHarness;

std::string text_of(const Reply& r) { return r.value.is_string() ? r.value.get<std::string>() : r.value.dump(); }

TEST(SyncStatusCommand, ReportsTheLinkTheChangesAndAStuckFlush) {
  Harness h;
  auto none = h.call("library_sync_status");
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(text_of(none), "no library is currently open");

  h.state.set_device(vornelic::testing::make_device(h.dir / "local").context);
  auto created = h.call("library_create", R"({"path": null})");
  ASSERT_TRUE(created.ok) << text_of(created);
  auto status = h.call("library_sync_status");
  ASSERT_TRUE(status.ok) << text_of(status);
  EXPECT_EQ(text_of(status),
            R"({"volume_kind":"local","link":"online","waiting_changes":0,"waiting_remote":{"faces":0,"assets":0},)"
            R"("synced_at_ms":null,"remote_changes":0,)"
            R"("flush_stuck":null,"undecodable_lines":[],"ahead_of_clock":[],"unreadable_segments":[],"clock_exhausted":null,"cannot_catch_up":[]})");

  // Another device's change, and a line of it this version cannot read.
  auto library = h.state.library();
  {
    vornelic::testing::SyncDevice other(h.dir / "other", library->root, "other");
    other.set_setting("theme", 3);
    // A person chosen for a face this catalog does not have: it waits, and the status counts it.
    {
      auto conn = *other.library->pool->acquire();
      auto tx = *library::db::Transaction::immediate(*conn);
      oplog::StampContext ctx{*other.library->clock, other.library->op_device};
      ASSERT_TRUE(oplog::journal::record_op(*conn, ctx, oplog::EntityKey::face(Uuid::new_v4()),
                                            oplog::OpValue::face_person({Uuid::new_v4(), oplog::AssignmentSource::user})));
      ASSERT_TRUE(tx.commit());
    }
    other.flush();
    const auto dir = library->root / other.sync_relative();
    vornelic::testing::write_text(dir / "0000000002.ops.ndjson", "{\"from\":\"a newer version\"}\n");
    // A folder planted at its next number: stepped over, and named in the status.
    fs::create_directory(dir / "0000000003.ops.ndjson");
  }
  ASSERT_TRUE(oplog::reader::pull(*library));
  status = h.call("library_sync_status");
  EXPECT_EQ(status.value["remote_changes"], 1);
  EXPECT_EQ(status.value["waiting_remote"].dump(), R"({"faces":1,"assets":0})");
  ASSERT_EQ(status.value["undecodable_lines"].size(), 1u);
  EXPECT_EQ(status.value["undecodable_lines"][0]["sequence"], 2);
  EXPECT_EQ(status.value["undecodable_lines"][0]["lines"], 1);
  ASSERT_EQ(status.value["unreadable_segments"].size(), 1u) << text_of(status);
  EXPECT_EQ(status.value["unreadable_segments"][0]["sequence"], 3);
  EXPECT_EQ(status.value["unreadable_segments"][0]["cause"], "not a regular file");

  // The share's hidden folder is gone: the change cannot leave, and the status says so.
  h.call("library_settings_set", R"({"key":"theme","value":4})");
  fs::rename(library->root / ".vornelic", h.dir / "away");
  EXPECT_FALSE(oplog::writer::flush_outbox(*library));
  status = h.call("library_sync_status");
  EXPECT_GE(status.value["waiting_changes"], 1);
  ASSERT_TRUE(status.value["flush_stuck"].is_object()) << text_of(status);
  EXPECT_NE(status.value["flush_stuck"]["error"].get<std::string>().find("is not there"), std::string::npos);
  fs::rename(h.dir / "away", library->root / ".vornelic");
  ASSERT_TRUE(oplog::writer::flush_outbox(*library));
  EXPECT_TRUE(h.call("library_sync_status").value["flush_stuck"].is_null());

  // A peer whose segments this catalog needs are pruned, with snapshots of other versions only.
  const Uuid peer = *Uuid::parse("22222222-2222-4222-8222-222222222222");
  {
    auto health = library->sync.health.lock();
    health->cannot_catch_up = {{peer, 4, 9, 20, {19, 21}}};
  }
  status = h.call("library_sync_status");
  EXPECT_EQ(status.value["cannot_catch_up"].dump(),
            R"([{"device":"22222222-2222-4222-8222-222222222222","needed_segment":4,"first_segment":9,)"
            R"("catalog_version":20,"snapshot_versions":[19,21]}])");

  // A clock at the top of its range: changes are refused, and the status says why.
  {
    auto conn = *library->pool->acquire();
    ASSERT_TRUE(oplog::store::save_clock(*conn, oplog::Hlc{oplog::kStoredWallMax, oplog::kCounterMax, library->op_device}));
  }
  auto refused = h.call("library_settings_set", R"({"key":"theme","value":5})");
  EXPECT_FALSE(refused.ok);
  const std::string why = library::LibraryError::clock_exhausted().display();
  EXPECT_EQ(text_of(refused), why);
  EXPECT_EQ(h.call("library_sync_status").value["clock_exhausted"], why);
}

}  // namespace
}  // namespace vornelic::app
