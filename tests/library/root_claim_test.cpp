/*
 * Runs the open sequence on real folders in a temporary directory and checks how a library folder
 * is claimed for this computer. A test opens the folder once, then moves, links, copies or tampers
 * with it and claims it again. The outcome is read back from three places that must agree: the
 * single library_root row in the catalog, the manifest in the folder, and the number of catalog
 * folders under the local libraries directory. A moved or linked folder keeps its library id and
 * catalog, while a copy gets new ones.
 */
#include "core/library/root_claim.h"

#include <gtest/gtest.h>

#include "core/library/paths.h"
#include "core/util/atomic_file.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vornelic::library::root_claim {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::run_capture;

// A library folder with its manifest, and this computer's migrated catalog of it.
struct Fixture {
  // Must stay the first member: ctx and root are built from it, and members are initialised in the
  // order of their declaration.
  TempDir dir;
  DeviceContext ctx = testing::make_device_context(dir / "local");
  fs::path root = dir / "Photos";
  Manifest manifest{3, Uuid::new_v4()};

  Fixture() {
    fs::create_directories(hidden_dir(root));
    EXPECT_TRUE(Manifest::write(hidden_dir(root), manifest));
  }
  // The open sequence up to the claim, at `at`.
  Result<ClaimResult, LibraryError> open_at(const fs::path& at) {
    // The manifest comes from the folder being opened, not from the fixture, so a moved or copied
    // folder brings its own file along. It is dereferenced unchecked: the folder must already hold
    // a readable one.
    auto m = *Manifest::read(hidden_dir(at));
    // The catalog is found by library id alone, so a copied folder first arrives at the original's
    // catalog. Only claim_root, which also gets the path, can tell the two apart.
    auto pool = initialize::initialize_catalog(ctx, m.library_uuid);
    EXPECT_TRUE(pool) << pool.error().display();
    return claim_root(at, m, *pool, ctx);
  }
  fs::path libraries() const { return dir / "local" / "libraries"; }
};

struct Row {
  std::string path;
  std::optional<std::string> device_id;
  bool operator==(const Row&) const = default;
};

// Reads the claim and checks that there is exactly one, so a changed path must replace the old row
// rather than add a second. A NULL device_id comes back as nullopt.
Row claim_row(db::Pool& pool) {
  EXPECT_EQ(testing::query_int(pool, "SELECT COUNT(*) FROM library_root"), 1);
  auto conn = *pool.acquire();
  auto st = *conn->prepare("SELECT path, device_id FROM library_root");
  EXPECT_TRUE(*st.step());
  return Row{st.column_text(0), st.column_opt_text(1)};
}

// Counts probe files left in the hidden folder; each matching name adds 1 to the sum. Tests expect
// 0 once a comparison is over.
int probe_files(const fs::path& root) {
  int n = 0;
  for (auto& e : fs::directory_iterator(hidden_dir(root))) n += e.path().filename().string().starts_with(".same-folder-probe-");
  return n;
}

// Counts direct entries only. Each library has one folder here, named after its id, so the result
// is the number of catalogs.
int catalogs(const fs::path& libraries) {
  int n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(libraries)) ++n;
  return n;
}

TEST(RootClaim, FirstOpenWritesTheClaimAndTheSameRootWritesNothing) {
  Fixture f;
  auto first = f.open_at(f.root);
  ASSERT_TRUE(first) << first.error().display();
  // A first claim stores no device id of its own, and the installation's identity is reported
  // instead.
  EXPECT_EQ(claim_row(*first->pool), (Row{f.root.string(), std::nullopt}));
  EXPECT_EQ(first->device, f.ctx.identity);
  EXPECT_EQ(first->manifest, f.manifest);
  // Every commit appends to the write-ahead log, so an unchanged log means no write.
  const fs::path wal = initialize::catalog_path(f.ctx, f.manifest.library_uuid).string() + "-wal";
  // Read while the pool is still open, because SQLite removes the log when the last connection
  // closes.
  const std::string wal_before = testing::read_text(wal);
  // Calls claim_root directly instead of open_at, so nothing but the claim runs between the two
  // readings of the log.
  auto again = claim_root(f.root, f.manifest, first->pool, f.ctx);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->pool, first->pool);
  EXPECT_EQ(testing::read_text(wal), wal_before);
}

TEST(RootClaim, MovedFolderKeepsCatalogAndDeviceId) {
  Fixture f;
  auto first = f.open_at(f.root);
  ASSERT_TRUE(first);
  const Uuid device = Uuid::new_v4();
  // Stores an id that differs from the installation's. Otherwise a kept id could not be told from
  // the fallback.
  ASSERT_TRUE(write_claim(*first->pool, f.root, device));
  first->pool->close();

  const fs::path moved = f.dir / "Renamed Photos";
  // After the rename the claimed path no longer exists, which is what separates a move from a
  // copy.
  run_capture({"mv", f.root.string(), moved.string()});
  auto claim = f.open_at(moved);
  ASSERT_TRUE(claim) << claim.error().display();
  EXPECT_EQ(claim_row(*claim->pool), (Row{moved.string(), device.to_string()}));
  // The id comes from the claim row, the name from this computer's context.
  EXPECT_EQ(claim->device.id, device);
  EXPECT_EQ(claim->device.name, f.ctx.identity.name);
  EXPECT_EQ(claim->manifest, f.manifest);
  EXPECT_EQ(*Manifest::read(hidden_dir(moved)), f.manifest);
  EXPECT_EQ(catalogs(f.libraries()), 1);
}

TEST(RootClaim, AnotherPathToTheSameFolderUpdatesThePath) {
  Fixture f;
  ASSERT_TRUE(f.open_at(f.root));
  const fs::path link = f.dir / "link";
  // Both paths now exist and show the same library id, just as with a copy, yet they lead to one
  // directory. The claim has to follow the new path without handing out a new id.
  run_capture({"ln", "-s", f.root.string(), link.string()});
  auto claim = f.open_at(link);
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim_row(*claim->pool), (Row{link.string(), std::nullopt}));
  EXPECT_EQ(claim->manifest, f.manifest);
  EXPECT_EQ(probe_files(f.root), 0);
  EXPECT_EQ(catalogs(f.libraries()), 1);
}

TEST(RootClaim, CopiedFolderGetsItsOwnLibrary) {
  Fixture f;
  {
    auto first = f.open_at(f.root);
    ASSERT_TRUE(first);
    // One asset marks the original's catalog: later the copy must count 0 and the original still
    // 1.
    testing::exec_sql(*first->pool,
                      "INSERT INTO assets (id, kind, original_path, original_hash, filename, imported_at)"
                      " VALUES ('a', 'photo', 'a.jpg', x'01', 'a.jpg', 1)");
    first->pool->close();
  }
  const fs::path copy = f.dir / "Photos copy";
  run_capture({"cp", "-a", f.root.string(), copy.string()});

  // Capturing starts after the first open, so the count below covers the copy's open and not the
  // original's.
  testing::LogCapture log;
  auto claim = f.open_at(copy);
  ASSERT_TRUE(claim) << claim.error().display();
  const Manifest written = *Manifest::read(hidden_dir(copy));
  EXPECT_NE(written.library_uuid, f.manifest.library_uuid);
  EXPECT_EQ(written, claim->manifest);
  EXPECT_NE(claim->device.id, f.ctx.identity.id);
  EXPECT_EQ(claim->device.name, f.ctx.identity.name);
  EXPECT_TRUE(fs::exists(f.libraries() / written.library_uuid.to_string() / "catalog.db"));
  // Unlike a first claim, the copy's row stores its new device id explicitly, since it differs
  // from the installation's.
  EXPECT_EQ(claim_row(*claim->pool), (Row{copy.string(), claim->device.id.to_string()}));
  EXPECT_EQ(testing::query_int(*claim->pool, "SELECT COUNT(*) FROM assets"), 0);
  // The new catalog must be fully migrated. The number is the highest migration version and has to
  // follow when one is added.
  EXPECT_EQ(testing::query_int(*claim->pool, "SELECT MAX(version) FROM _catalog_migrations"), 24);
  EXPECT_EQ(log.count("INFO vornelic_core::library::root_claim: a copied library folder got its own library id root=" +
                      copy.string()), 1);
  EXPECT_EQ(probe_files(copy), 0);

  // The original keeps its manifest, catalog and claim; opening it writes nothing.
  EXPECT_EQ(*Manifest::read(hidden_dir(f.root)), f.manifest);
  auto original = f.open_at(f.root);
  ASSERT_TRUE(original);
  EXPECT_EQ(original->manifest, f.manifest);
  EXPECT_EQ(claim_row(*original->pool), (Row{f.root.string(), std::nullopt}));
  EXPECT_EQ(testing::query_int(*original->pool, "SELECT COUNT(*) FROM assets"), 1);
  EXPECT_EQ(catalogs(f.libraries()), 2);
}

TEST(RootClaim, CopyWhoseManifestCannotBeWrittenLeavesNoCatalog) {
  Fixture f;
  ASSERT_TRUE(f.open_at(f.root));
  const fs::path copy = f.dir / "copy";
  run_capture({"cp", "-a", f.root.string(), copy.string()});
  // Fails only the write step of the manifest's temporary file, so other atomic writes go through.
  // The optional lets the test remove the hook before the scope ends.
  std::optional<util::atomic_file::ScopedStepHook> full(std::in_place, [](util::atomic_file::Step step, int,
                                                                          const std::string& temp) -> std::optional<IoError> {
    if (step == util::atomic_file::Step::write && temp.starts_with("library.json.tmp-")) return IoError::from_errno(ENOSPC);
    return std::nullopt;
  });
  auto claim = f.open_at(copy);
  full.reset();
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error().kind(), LibraryError::Kind::Io);
  EXPECT_EQ(claim.error().path().parent_path(), hidden_dir(copy));
  EXPECT_TRUE(claim.error().path().filename().string().starts_with("library.json.tmp-")) << claim.error().display();
  // Only the original's catalog is left, and the copy still carries the original's id because its
  // manifest was never replaced.
  EXPECT_EQ(catalogs(f.libraries()), 1);
  EXPECT_EQ(*Manifest::read(hidden_dir(copy)), f.manifest);
}

TEST(RootClaim, InvalidDeviceIdFallsBackToTheInstallation) {
  Fixture f;
  auto first = f.open_at(f.root);
  ASSERT_TRUE(first);
  // Goes around write_claim, which takes a Uuid and so could not store this text.
  testing::exec_sql(*first->pool, "UPDATE library_root SET device_id = 'not-a-uuid'");
  auto claim = claim_root(f.root, f.manifest, first->pool, f.ctx);
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->device.id, f.ctx.identity.id);
}

TEST(RootClaim, SameFolderAnswers) {
  Fixture f;
  const fs::path other = f.dir / "Other";
  fs::create_directories(hidden_dir(other));
  ASSERT_TRUE(Manifest::write(hidden_dir(other), Manifest{3, Uuid::new_v4()}));
  const fs::path copy = f.dir / "Copy";
  run_capture({"cp", "-a", f.root.string(), copy.string()});
  struct Case {
    const char* name;
    fs::path claimed;
    bool expected;
  };
  // The claimed folder counts as the same one unless it still exists and holds this library too;
  // then there are two folders with one id, and the opened one is a copy.
  const Case cases[] = {
      {"claimed folder gone", f.dir / "gone", true},
      {"claimed folder holds another library", other, true},
      {"claimed folder holds this library too", f.root, false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_folder(c.claimed, copy, f.manifest.library_uuid), c.expected) << c.name;
  // Without a writable probe place the resolved paths decide: a different folder.
  const fs::path no_probe = f.dir / "NoProbe";
  testing::write_text(hidden_dir(no_probe), "a file, so no probe can be written beneath it");
  EXPECT_FALSE(same_folder(f.root, no_probe, f.manifest.library_uuid));
  EXPECT_EQ(probe_files(copy), 0);
  EXPECT_EQ(probe_files(f.root), 0);
}

}  // namespace
}  // namespace vornelic::library::root_claim
