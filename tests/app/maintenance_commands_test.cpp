// The housekeeping commands through the dispatcher, on a library made by
// library_create in a temp home.
#include <gtest/gtest.h>

#include "tests/app/home_harness.h"

namespace vornelic::app {
namespace {

using Harness = testing::HomeHarness;

// A string value comes back bare and any other value as its JSON text, so error messages compare
// without quotes and a number 0 reads as "0".
std::string text_of(const Reply& r) { return r.value.is_string() ? r.value.get<std::string>() : r.value.dump(); }

TEST(MaintenanceCommands, NoLibraryThenDueRunsAndTheReaper) {
  Harness h;
  // These calls must come before library_create below: they rely on the harness starting with no
  // library open.
  for (const char* name : {"library_maintenance_status", "library_maintenance_run", "library_maintenance_run_if_due",
                           "library_reaper_run_if_due"}) {
    auto reply = h.call(name);
    EXPECT_FALSE(reply.ok) << name;
    EXPECT_EQ(text_of(reply), "no library is currently open") << name;
  }

  h.state.set_device(vornelic::testing::make_device(h.dir / "local").context);
  auto created = h.call("library_create", R"({"path": null})");
  ASSERT_TRUE(created.ok) << text_of(created);
  EXPECT_EQ(created.value["kind"], "ready");

  auto status = h.call("library_maintenance_status");
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(text_of(status), R"({"last_run_unix_ms":null,"integrity_ok":null})");
  auto due = h.call("library_maintenance_run_if_due");
  ASSERT_TRUE(due.ok) << text_of(due);
  EXPECT_EQ(text_of(due), R"({"integrity_ok":true})");
  // The run just made counts, so a second call straight after finds nothing due and answers null,
  // while the plain run below checks again regardless.
  EXPECT_TRUE(h.call("library_maintenance_run_if_due").value.is_null());
  EXPECT_EQ(text_of(h.call("library_maintenance_run")), R"({"integrity_ok":true})");
  EXPECT_TRUE(h.call("library_maintenance_status").value["last_run_unix_ms"].is_number_integer());

  // The maintenance runs above do not use up the reaper's turn: its first call still runs, and the
  // next one answers null.
  auto reaped = h.call("library_reaper_run_if_due");
  ASSERT_TRUE(reaped.ok) << text_of(reaped);
  EXPECT_EQ(text_of(reaped), "0");
  EXPECT_TRUE(h.call("library_reaper_run_if_due").value.is_null());
}

}  // namespace
}  // namespace vornelic::app
