/*
 * Creates, opens and reopens libraries in real temporary folders, with a fake host and a test
 * device around them. Apart from the volume type check, each test builds its own World, brings a
 * folder into some state (fresh, moved, copied, read-only, on a network volume) and opens it
 * either through library_boot, which works through the host, or through open::open_library, which
 * needs only the device context. Results are checked both in the returned library or status and on
 * disk. The host's current pointer keeps a library open, so tests that reopen one drop that handle
 * first.
 */
#include "core/library/open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/library/library_boot.h"
#include "core/library/open_offline.h"
#include "core/library/paths.h"
#include "core/library/probe.h"
#include "core/thumb_cache/thumb_store.h"
#include "core/util/json_strict.h"
#include "tests/support/library_host.h"
#include "tests/support/read_only.h"
#include "tests/support/temp_dir.h"

namespace vornelic::library {
namespace {

namespace fs = std::filesystem;
using testing::FakeHost;
using testing::TempDir;

// Member order matters: HOME is redirected into the temporary folder before the device is made,
// and the host receives the address of device.context, so device must be built before the host and
// destroyed after it.
struct World {
  TempDir dir;
  testing::ScopedEnv home{"HOME", (dir / "home").c_str()};
  testing::TestDevice device = testing::make_device(dir / "home/.local/share/vornelic");
  FakeHost host{&device.context};

  // The catalog and device_settings.json live here, keyed by library id and outside the library
  // folder. Moving the library folder therefore does not lose them, while a changed id leads to a
  // different local folder.
  fs::path local_folder(const Uuid& id) const { return paths::local_library_dir(device.context.local_data_dir, id); }
};

// Uses EXPECT because ASSERT macros cannot return from a function that has a result. The host
// keeps its own reference, so a test that wants the library closed must reset w.host.current even
// when it ignores the value returned here.
std::shared_ptr<Library> create(World& w, const fs::path& root) {
  auto installed = library_boot::create_library(root, w.host);
  EXPECT_TRUE(installed) << installed.error();
  return w.host.current;
}

// Every file under a folder with its size, to show that nothing was written.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(folder))
    out.push_back(e.path().string() + (e.is_regular_file() ? ":" + std::to_string(e.file_size()) : ""));
  // Directory iteration order is unspecified, so two listings can be compared with == only after
  // sorting.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LibraryOpen, CreateOpenCloseReopen) {
  World w;
  const fs::path root = w.dir / "home/Vornelic Library";
  // With no path given, the library goes to "Vornelic Library" under HOME, which World points into
  // the temporary folder.
  auto installed = library_boot::create_library(std::nullopt, w.host);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(installed->root_text, root.string());
  EXPECT_EQ(installed->stats.asset_count, 0u);
  EXPECT_EQ(w.host.remembered, root);
  for (const char* sub : {".vornelic/library.json", ".vornelic/thumbnails", ".vornelic/proxies", ".vornelic/logs"})
    EXPECT_TRUE(fs::exists(root / sub)) << sub;
  // Copied by value, because the manifest goes away with the library when the host lets go of it
  // below.
  const Uuid id = w.host.current->manifest.library_uuid;
  EXPECT_TRUE(fs::exists(w.local_folder(id) / "catalog.db"));
  EXPECT_EQ(w.host.sync_loops_started, 1);

  // Close: the last reference goes.
  std::weak_ptr<Library> weak = w.host.current;
  w.host.current.reset();
  // Expiry proves that the host held the only strong reference. Anything started at creation that
  // kept its own shared_ptr would fail here.
  EXPECT_TRUE(weak.expired());

  auto reopened = open::open_library(root, w.device.context);
  ASSERT_TRUE(reopened) << reopened.error().display();
  EXPECT_EQ((*reopened)->manifest.library_uuid, id);
  EXPECT_EQ((*reopened)->device.id, w.device.context.identity.id);
  EXPECT_EQ((*reopened)->root, root);

  // Creating where a library already is opens it and keeps its id.
  reopened->reset();
  ASSERT_TRUE(library_boot::create_library(root, w.host));
  EXPECT_EQ(w.host.current->manifest.library_uuid, id);
}

TEST(LibraryOpen, FolderWithoutLibrary) {
  World w;
  fs::create_directories(w.dir / "Pictures");
  auto open = open::open_library(w.dir / "Pictures", w.device.context);
  ASSERT_FALSE(open);
  // The same refusal has two shapes: open_library returns an error object whose display() is plain
  // text, while library_open_at below returns a JSON string with a code.
  EXPECT_EQ(open.error().display(), "io error at " + (w.dir / "Pictures").string() + ": no library at this root");

  // An existing empty folder and a path that does not exist give the same code. The checks after
  // the loop show that the refusal neither creates the missing one, nor fills the empty one, nor
  // remembers either.
  for (const fs::path& p : {w.dir / "Pictures", w.dir / "nowhere"}) {
    auto at = library_boot::library_open_at(p, w.host);
    ASSERT_FALSE(at);
    EXPECT_EQ(at.error(), R"({"code":"not_a_library","message":"not a Vornelic library: )" + p.string() + "\"}");
  }
  EXPECT_FALSE(w.host.remembered);
  EXPECT_FALSE(fs::exists(w.dir / "nowhere"));
  EXPECT_TRUE(fs::is_empty(w.dir / "Pictures"));
}

// A relative path would be taken from the working folder and a NUL would cut the
// path at the system call: both are refused by creating and opening, and nothing
// is made anywhere.
TEST(LibraryOpen, GivenFolderMustBeAnAbsolutePathWithoutNul) {
  World w;
  const fs::path work = w.dir / "work";
  fs::create_directories(work);
  std::error_code ec;
  const fs::path before = fs::current_path();
  // Working from an empty folder makes a mistake visible: a relative path that got through would
  // leave something in work. The working folder belongs to the whole process, so it has to be put
  // back afterwards.
  fs::current_path(work);
  struct Case {
    const char* what;
    fs::path path;
    std::string error;
  };
  // The tilde case counts as relative, since a path beginning with "~" has no leading slash and
  // expanding it is a shell's job. The NUL case begins with an absolute path, so it passes the
  // first rule and is refused by the second, with its own message.
  const Case cases[] = {
      {"relative", "RelLib", "the library folder must be given as an absolute path: RelLib"},
      {"tilde", "~/Pictures/Lib", "the library folder must be given as an absolute path: ~/Pictures/Lib"},
      {"dot", ".", "the library folder must be given as an absolute path: ."},
      {"empty", "", "the library folder must be given as an absolute path: "},
      {"nul", fs::path(std::string((w.dir / "a").string() + std::string(1, '\0') + "b")),
       "the library folder's path holds a NUL character"},
  };
  for (const auto& c : cases) {
    auto created = library_boot::library_create(c.path, w.host);
    ASSERT_FALSE(created) << c.what;
    EXPECT_EQ(created.error(), c.error) << c.what;
    auto opened = library_boot::library_open_at(c.path, w.host);
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error(), c.error) << c.what;
  }
  // The error_code overload does not throw if the old folder cannot be entered.
  fs::current_path(before, ec);
  EXPECT_TRUE(fs::is_empty(work));
  // A system call given the NUL path would stop after "a", so this is the folder it would have
  // made.
  EXPECT_FALSE(fs::exists(w.dir / "a"));
  EXPECT_FALSE(w.host.remembered);
  EXPECT_EQ(w.host.sync_loops_started, 0);
  // The default location needs no path and is still made.
  ASSERT_TRUE(library_boot::library_create(std::nullopt, w.host));
  EXPECT_TRUE(fs::exists(w.dir / "home/Vornelic Library/.vornelic/library.json"));
}

TEST(LibraryOpen, OpenAtIncompatibleAndReady) {
  World w;
  // A manifest with another schema version is a valid answer and not an error: the reply succeeds,
  // names the version found and leaves the remembered root unset.
  testing::write_text(w.dir / "old/.vornelic/library.json",
                      R"({"schema_version":2,"library_uuid":"67e55044-10b1-426f-9247-bb680e5fe0c8"})");
  auto old = library_boot::library_open_at(w.dir / "old", w.host);
  ASSERT_TRUE(old) << old.error();
  EXPECT_EQ(old->to_json(), R"({"kind":"incompatible","schema_version":2})");
  EXPECT_FALSE(w.host.remembered);

  create(w, w.dir / "lib");
  // Creating the library filled both fields. Clearing them means that the values checked below can
  // come only from library_open_at.
  w.host.current.reset();
  w.host.remembered.reset();
  auto ready = library_boot::library_open_at(w.dir / "lib", w.host);
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(ready->kind, library_boot::LibraryStatus::Kind::Ready);
  EXPECT_EQ(w.host.remembered, w.dir / "lib");
  EXPECT_EQ(w.host.scopes.back(), (w.dir / "lib").string());
  const auto text = ready->to_json();
  // Only the head and the tail are compared, because the library id between them is not fixed by
  // the test.
  EXPECT_TRUE(text.starts_with(R"({"kind":"ready","stats":{"library_uuid":")")) << text;
  EXPECT_TRUE(text.ends_with(R"("asset_count":0,"total_size_bytes":0},"root":")" + (w.dir / "lib").string() + "\"}"))
      << text;
}

TEST(LibraryOpen, MovedAndCopiedFolders) {
  World w;
  create(w, w.dir / "a");
  const Uuid id = w.host.current->manifest.library_uuid;
  w.host.current.reset();

  testing::run_capture({"mv", (w.dir / "a").string(), (w.dir / "moved").string()});
  auto moved = open::open_library(w.dir / "moved", w.device.context);
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ((*moved)->manifest.library_uuid, id);
  EXPECT_EQ((*moved)->device.id, w.device.context.identity.id);
  // Closed before copying, so that cp reads a folder no handle is still using.
  moved->reset();

  // The copy carries the same manifest, so two folders now claim one id. As the local catalog is
  // found by id, both would share it unless opening the copy gave it a new one.
  testing::run_capture({"cp", "-a", (w.dir / "moved").string(), (w.dir / "copy").string()});
  auto copy = open::open_library(w.dir / "copy", w.device.context);
  ASSERT_TRUE(copy) << copy.error().display();
  EXPECT_NE((*copy)->manifest.library_uuid, id);
  EXPECT_NE((*copy)->device.id, w.device.context.identity.id);
  // The new id must also reach the copy's manifest on disk, or the next open would meet the same
  // clash again.
  EXPECT_EQ(Manifest::read(w.dir / "copy/.vornelic")->library_uuid, (*copy)->manifest.library_uuid);
  EXPECT_TRUE(fs::exists(w.local_folder((*copy)->manifest.library_uuid) / "catalog.db"));
  // The original keeps its own id.
  EXPECT_EQ(Manifest::read(w.dir / "moved/.vornelic")->library_uuid, id);
}

TEST(LibraryOpen, NetworkVolumeTypes) {
  struct Case {
    // Holds 64 bits, so the last case arrives sign-extended: 0xFF534D42 cast to int32_t becomes
    // -11317950. As a 64-bit number that differs from the positive form in the same table, yet
    // both must count as a network volume.
    std::int64_t type;
    // A probe that fails counts as a network volume whatever the type, as the row with type 0
    // shows.
    bool fails;
    bool network;
  };
  const Case cases[] = {
      {0x517B, false, true},     {0xFF534D42, false, true}, {0xFE534D42, false, true}, {0x6969, false, true},
      {0x65735546, false, true}, {0xEF53, false, false},    {0x01021994, false, false}, {0, true, true},
      // statfs reports f_type as a signed long on some ABIs: CIFS as a negative number.
      {static_cast<std::int32_t>(0xFF534D42), false, true},
  };
  testing::FakeVolumeProbe probe;
  for (const auto& c : cases) {
    probe.type = c.type;
    probe.fails = c.fails;
    EXPECT_EQ(open::is_network_filesystem(probe, "/x"), c.network) << std::hex << c.type;
  }
}

TEST(LibraryOpen, NetworkRootRecord) {
  World w;
  create(w, w.dir / "lib");
  const Uuid id = w.host.current->manifest.library_uuid;
  w.host.current.reset();
  const fs::path settings = w.local_folder(id) / "device_settings.json";

  // The device context asks this fake volume, so changing its type decides what the next open sees
  // without a real mount.
  w.device.volume->type = 0x6969;  // NFS
  auto nfs = open::open_library(w.dir / "lib", w.device.context);
  ASSERT_TRUE(nfs);
  EXPECT_TRUE((*nfs)->thumbs->on_network_volume());
  EXPECT_EQ((*nfs)->device_settings.get("network_root"), json::Value((w.dir / "lib").string()));
  // The stored root ties this path to the local folder of the library, so the match can be made
  // without reading anything from the share.
  EXPECT_TRUE(open_offline::matches_network_root((w.dir / "lib").string(), w.local_folder(id)));
  nfs->reset();

  w.device.volume->type = 0xEF53;
  auto local = open::open_library(w.dir / "lib", w.device.context);
  ASSERT_TRUE(local);
  EXPECT_FALSE((*local)->thumbs->on_network_volume());
  // Opening the same folder from a local disk clears the record to JSON null, so an old network
  // root does not linger.
  EXPECT_EQ((*local)->device_settings.get("network_root"), json::Value(nullptr));
  local->reset();

  // Opened locally again: nothing is written.
  const auto before = fs::last_write_time(settings);
  const std::string text = testing::read_text(settings);
  auto again = open::open_library(w.dir / "lib", w.device.context);
  ASSERT_TRUE(again);
  EXPECT_EQ(testing::read_text(settings), text);
  EXPECT_EQ(fs::last_write_time(settings), before);
}

TEST(LibraryOpen, DeviceSettingsReadAtOpen) {
  World w;
  create(w, w.dir / "lib");
  const Uuid id = w.host.current->manifest.library_uuid;
  w.host.current.reset();
  struct Case {
    // Pasted unquoted into the JSON below, which lets a case supply a wrong type such as a string,
    // a fraction or null.
    const char* capacity;
    std::uint64_t expected_capacity;
    const char* synced;
    std::uint64_t expected_synced;
  };
  // Being a whole number is not enough for the capacity: 3000000000 falls back to 2000000000,
  // while 5000000000 and 10000000000 are kept. The sync time falls back to 0 for negative,
  // fractional, quoted and null values, but the largest unsigned 64-bit number is kept without
  // loss.
  const Case cases[] = {
      {"5000000000", 5'000'000'000, "1700000000123", 1'700'000'000'123},
      {"3000000000", 2'000'000'000, "-5", 0},
      {"-1", 2'000'000'000, "2.5", 0},
      {"2.5e9", 2'000'000'000, "\"12\"", 0},
      {"\"5000000000\"", 2'000'000'000, "null", 0},
      {"10000000000", 10'000'000'000, "18446744073709551615", 18'446'744'073'709'551'615ull},
  };
  for (const auto& c : cases) {
    // Written while the library is closed, since the handle from the previous round ended with
    // that round's scope.
    testing::write_text(w.local_folder(id) / "device_settings.json",
                        std::string(R"({"thumb_cache.capacity_bytes":)") + c.capacity + R"(,"sync.synced_at_ms":)" +
                            c.synced + "}");
    auto lib = open::open_library(w.dir / "lib", w.device.context);
    ASSERT_TRUE(lib);
    EXPECT_EQ((*lib)->thumbs->capacity_bytes(), c.expected_capacity) << c.capacity;
    EXPECT_EQ((*lib)->sync.synced_at_ms.load(), c.expected_synced) << c.synced;
    // The saved mark starts equal to the loaded time, so after a restart it agrees with what the
    // file holds.
    EXPECT_EQ((*lib)->sync.synced_at_saved_ms.load(), c.expected_synced) << c.synced;
    EXPECT_EQ((*lib)->thumbs->cache_dir(), w.device.context.thumb_cache_dir / id.to_string());
  }
}

TEST(LibraryOpen, SyncedAtIsSavedAtMostOncePerMinute) {
  World w;
  auto lib = create(w, w.dir / "lib");
  const fs::path settings = w.local_folder(lib->manifest.library_uuid) / "device_settings.json";
  auto saved = [&] { return lib->device_settings.get("sync.synced_at_ms"); };
  const std::uint64_t t = 1'700'000'000'000;
  open::record_synced_at(*lib, t);
  EXPECT_EQ(saved(), json::Value(t));
  // Thirty seconds after the save, only the value in memory moves. The settings, in memory and
  // reread from the file, still hold t.
  open::record_synced_at(*lib, t + 30'000);
  EXPECT_EQ(lib->sync.synced_at_ms.load(), t + 30'000);
  EXPECT_EQ(saved(), json::Value(t));
  EXPECT_EQ(DeviceSettings::read(settings.parent_path()).get("sync.synced_at_ms"), json::Value(t));
  // The minute runs from the last save and not from the last call: this is 30 seconds after the
  // previous call but exactly 60 after the save at t, and that is enough.
  open::record_synced_at(*lib, t + 60'000);
  EXPECT_EQ(saved(), json::Value(t + 60'000));
}

TEST(LibraryOpen, ReadOnlyFolder) {
  World w;
  // A read-only folder: creating a library there fails clearly and leaves nothing,
  // neither in the folder nor a local catalog.
  fs::create_directories(w.dir / "ro");
  testing::ScopedReadOnly ro(w.dir / "ro");
  auto made = library_boot::create_library(w.dir / "ro", w.host);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().starts_with("io error at " + (w.dir / "ro").string())) << made.error();
  EXPECT_TRUE(fs::is_empty(w.dir / "ro"));
  // Holds if the folder for local libraries was never made, or was made and is empty.
  EXPECT_FALSE(fs::exists(w.device.context.local_data_dir / "libraries") &&
               !fs::is_empty(w.device.context.local_data_dir / "libraries"));
  EXPECT_FALSE(w.host.current);

  // An existing library made read-only opens, and nothing in it is written.
  create(w, w.dir / "lib");
  w.host.current.reset();
  // Taken after the library is closed, so that nothing the first session writes falls between the
  // two listings.
  const auto before = listing(w.dir / "lib");
  {
    // lib is declared after the lock and so is destroyed first, which means that closing the
    // library also happens while the folder is read-only.
    testing::ScopedReadOnly locked(w.dir / "lib");
    auto lib = open::open_library(w.dir / "lib", w.device.context);
    ASSERT_TRUE(lib) << lib.error().display();
  }
  EXPECT_EQ(listing(w.dir / "lib"), before);
}

}  // namespace
}  // namespace vornelic::library
