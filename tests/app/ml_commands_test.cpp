// ml_lease_status through the dispatcher, and the lease given back when the
// program lets its library go (another library opened, exit).
#include <filesystem>

#include <gtest/gtest.h>

#include "core/library/library.h"
#include "core/library/ml_job.h"
#include "tests/app/home_harness.h"
#include "tests/support/temp_dir.h"

namespace vornelic::app {
namespace {

namespace fs = std::filesystem;
using Harness = testing::HomeHarness;
using library::ml_job::LeaseRecord;

// A string reply is returned bare, without JSON quotes, so error texts compare directly. Other
// values are compared as dumped JSON.
std::string text_of(const Reply& r) { return r.value.is_string() ? r.value.get<std::string>() : r.value.dump(); }

TEST(MlLeaseStatusCommand, NamesAnotherDeviceHoldingTheLease) {
  Harness h;
  auto none = h.call("ml_lease_status");
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(text_of(none), "no library is currently open");

  h.state.set_device(vornelic::testing::make_device(h.dir / "local").context);
  auto created = h.call("library_create", R"({"path": null})");
  ASSERT_TRUE(created.ok) << text_of(created);
  auto library = h.state.library();
  const fs::path file = library::ml_job::lease_path(library->root);
  // The records below are written by hand, without acquire_ml_lease, so the folder has to be there
  // first.
  fs::create_directories(file.parent_path());
  const std::uint64_t now = library->clock->now_ms();
  struct Case {
    const char* what;
    std::string file;  // "": none
    std::string reply;
  };
  // A null held_by means that no other device is in the way, which covers this device's own record
  // too. An empty name means that someone may hold it: a fresh file that does not parse still
  // counts as a lease.
  const Case cases[] = {
      {"nobody holds it", "", R"({"held_by":null})"},
      {"another device", LeaseRecord{Uuid::new_v4(), Uuid::new_v4(), "laptop", now, now, 600'000}.to_json(),
       R"({"held_by":"laptop"})"},
      {"a damaged file, fresh", "{\"token\":", R"({"held_by":""})"},
      {"this device's own record", LeaseRecord{Uuid::new_v4(), library->device.id, "me", now, now, 600'000}.to_json(),
       R"({"held_by":null})"},
  };
  for (const auto& c : cases) {
    // Each case starts without a file, so the first is not answered from an earlier record.
    // Removing a missing file is no error.
    fs::remove(file);
    if (!c.file.empty()) vornelic::testing::write_text(file, c.file);
    auto status = h.call("ml_lease_status");
    ASSERT_TRUE(status.ok) << c.what << ": " << text_of(status);
    EXPECT_EQ(text_of(status), c.reply) << c.what;
  }
}

TEST(MlLeaseStatusCommand, OpeningAnotherLibraryGivesTheLeaseBack) {
  Harness h;
  h.state.set_device(vornelic::testing::make_device(h.dir / "local").context);
  ASSERT_TRUE(h.call("library_create", R"({"path": null})").ok);
  // Held across the switch, so the old library can still be compared with the new one and its
  // lease released.
  auto first = h.state.library();
  auto flag = library::ml_job::new_cancel_flag();
  auto lease = library::ml_job::acquire_ml_lease(*first, flag);
  // Two checks in one: the call did not fail, and the variant it gave holds a lease and not
  // another outcome.
  ASSERT_TRUE(lease && std::holds_alternative<library::ml_job::MlLease>(*lease));
  const fs::path file = library::ml_job::lease_path(first->root);
  ASSERT_TRUE(fs::exists(file));

  const fs::path second = h.dir / "second";
  auto created = h.call("library_create", Json{{"path", second.string()}}.dump());
  ASSERT_TRUE(created.ok) << text_of(created);
  EXPECT_NE(h.state.library(), first);
  EXPECT_FALSE(fs::exists(file)) << "the other devices would wait 10 minutes";
  EXPECT_TRUE(compute::is_cancelled(flag)) << "the job on the old library stops";
  // The switch has already removed the file by now. This is the order in which a job that sees its
  // cancel flag late lets go of its lease.
  library::ml_job::release_ml_lease(std::get<library::ml_job::MlLease>(*lease));

  // The second lease lies under the new library's root, so its file can show what release_library
  // does on its own.
  auto again = library::ml_job::acquire_ml_lease(*h.state.library(), library::ml_job::new_cancel_flag());
  ASSERT_TRUE(again);
  const fs::path second_file = library::ml_job::lease_path(h.state.library()->root);
  EXPECT_TRUE(fs::exists(second_file));
  h.state.release_library();
  EXPECT_FALSE(fs::exists(second_file)) << "given back at exit";
}

}  // namespace
}  // namespace vornelic::app
