// The asset mutation and action commands through the dispatcher, on a library
// made by library_create in a temp home; reveal against a private session bus.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "app/system_open.h"
#include "core/library/library.h"
#include "tests/app/home_harness.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/sized_images.h"
#include "tests/support/wait.h"

// POSIX leaves it to the program to declare this; posix_spawnp needs it so that the bus daemon
// inherits the test's environment.
extern char** environ;

namespace vornelic::app {
namespace {

namespace fs = std::filesystem;

// An error reply holds a JSON string, so this returns its bare text, without the quotes dump()
// would add. A reply of another type is dumped, so a null reads as "null" in a failed expectation.
std::string text_of(const Reply& r) { return r.value.is_string() ? r.value.get<std::string>() : r.value.dump(); }

// Harness with a library already open. It holds the library so that tests can write rows and read
// columns through the pool, past the commands under test. The constructor uses EXPECT because the
// ASSERT macros return from the function, which a constructor does not allow.
struct Library : testing::HomeHarness {
  std::shared_ptr<library::Library> lib;
  int next = 0;
  Library() {
    state.set_device(vornelic::testing::make_device(dir / "local").context);
    EXPECT_TRUE(call("library_create", R"({"path": null})").ok);
    lib = state.library();
  }
  // Inserts the row only; a test that needs the file on disk writes it itself. The hash comes from
  // a running counter ("c0", "c1", ...) and not from the file, so no two assets of one library
  // share their content.
  std::string add(const std::string& rel, const std::string& kind = "photo") {
    const std::string id = Uuid::new_v4().to_string();
    vornelic::testing::insert_asset(*lib->pool, {.id = id, .kind = kind, .original_path = rel,
                                                 .hash = hash::ContentHash::of_bytes("c" + std::to_string(next++)),
                                                 .filename = fs::path(rel).filename().string()});
    return id;
  }
  // The text in col goes into the SELECT as it stands, so callers can pass a whole SQL expression,
  // such as a comparison, and get "1" when it holds. Only the id is bound as a parameter.
  std::string column(const std::string& id, const std::string& col) {
    return std::to_string(vornelic::testing::query_int(*lib->pool, "SELECT " + col + " FROM assets WHERE id = ?1", {id}));
  }
};

TEST(AssetCommands, NeedAnOpenLibrary) {
  testing::HomeHarness h;
  // The arguments are complete for each command, so the refusal can only come from the missing
  // library. An empty ids list is refused too, although there would be nothing to do.
  const std::pair<const char*, const char*> calls[] = {
      {"library_asset_set_favorite", R"({"id": "67e55044-10b1-426f-9247-bb680e5fe0c8", "favorite": true})"},
      {"library_asset_soft_delete", R"({"ids": []})"},
      {"library_asset_restore", R"({"ids": []})"},
      {"library_asset_purge", R"({"ids": []})"},
      {"library_asset_reveal", R"({"id": "67e55044-10b1-426f-9247-bb680e5fe0c8"})"},
      {"library_asset_copy_image", R"({"id": "67e55044-10b1-426f-9247-bb680e5fe0c8"})"},
      {"library_asset_export", R"({"ids": [], "destDir": "/tmp"})"},
  };
  for (const auto& [name, args] : calls) {
    auto reply = h.call(name, args);
    EXPECT_FALSE(reply.ok) << name;
    EXPECT_EQ(text_of(reply), "no library is currently open") << name;
  }
  // There is still no library here, yet the reply names the missing key: arguments are checked
  // before the library is.
  auto bad = h.call("library_asset_set_favorite", R"({"id": "67e55044-10b1-426f-9247-bb680e5fe0c8"})");
  EXPECT_NE(text_of(bad).find("missing required key favorite"), std::string::npos) << text_of(bad);
}

TEST(AssetCommands, MutationsReplyNullAndPurgeWaitsForTheFolder) {
  Library h;
  vornelic::testing::write_text(h.lib->root / "a.jpg", "a");
  const std::string a = h.add("a.jpg"), b = h.add("b.jpg");
  // Starting from Json::array() matters for the empty list: it dumps as {"ids":[]}, where a
  // default Json would dump as null.
  auto ids = [&](std::initializer_list<std::string> list) {
    Json j = Json::array();
    for (const auto& id : list) j.push_back(id);
    return Json{{"ids", j}}.dump();
  };
  EXPECT_EQ(h.call("library_asset_set_favorite", Json{{"id", a}, {"favorite", true}}.dump()).value, Json(nullptr));
  EXPECT_EQ(h.column(a, "favorite"), "1");
  // The id given twice must count once; the outbox count further down would show a second change.
  EXPECT_EQ(h.call("library_asset_soft_delete", ids({a, b, a})).value, Json(nullptr));
  // Both rows must carry the same deletion time, as one call deleted them. In SQL a comparison
  // with NULL gives NULL and not 1, so this also shows that both rows really are in the trash.
  EXPECT_EQ(h.column(a, "deleted_at = (SELECT deleted_at FROM assets WHERE id = '" + b + "')"), "1");
  EXPECT_EQ(h.call("library_asset_restore", ids({b})).value, Json(nullptr));
  EXPECT_EQ(h.column(b, "deleted_at IS NULL"), "1");
  EXPECT_EQ(h.call("library_asset_soft_delete", ids({})).value, Json(nullptr));
  // One outbox row for the favorite, two for deleting a and b, one for restoring b: 4. The
  // repeated a and the empty list add none, and neither do the inserts made directly by add().
  EXPECT_EQ(vornelic::testing::query_int(*h.lib->pool, "SELECT COUNT(*) FROM sync_outbox"), 4);

  // A library folder that does not answer (its manifest gone, as on a share that
  // is not mounted) keeps its trash: nothing is purged.
  const fs::path manifest = h.lib->root / ".vornelic/library.json";
  fs::rename(manifest, h.dir / "aside.json");
  auto refused = h.call("library_asset_purge", ids({a}));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(text_of(refused), "the library folder " + h.lib->root.string() + " isn't reachable");
  // The row and the file must both survive the refusal; a purge that checked the folder too late
  // could already have lost one of them.
  EXPECT_EQ(h.column(a, "COUNT(*)"), "1");
  EXPECT_TRUE(fs::exists(h.lib->root / "a.jpg"));

  fs::rename(h.dir / "aside.json", manifest);
  // The same asset goes once the manifest is back. The id that matches no row is passed over
  // without an error, and the reply is still null.
  EXPECT_EQ(h.call("library_asset_purge", ids({a, "67e55044-10b1-426f-9247-bb680e5fe0c8"})).value, Json(nullptr));
  EXPECT_EQ(vornelic::testing::query_int(*h.lib->pool, "SELECT COUNT(*) FROM assets WHERE id = ?1", {a}), 0);
  EXPECT_FALSE(fs::exists(h.lib->root / "a.jpg"));
}

TEST(AssetCommands, CopyImageHandsThePixelsToTheShellAndExportSummarises) {
  Library h;
  vornelic::testing::make_sized_image(h.lib->root / "p.png", 30, 20);
  vornelic::testing::write_text(h.lib->root / "v.mp4", "video");
  const std::string photo = h.add("p.png"), video = h.add("v.mp4", "video");
  EXPECT_EQ(h.call("library_asset_copy_image", Json{{"id", photo}}.dump()).value, Json(nullptr));
  auto refused = h.call("library_asset_copy_image", Json{{"id", video}}.dump());
  EXPECT_EQ(text_of(refused), "cannot decode a video as an image");
  // The shell's list holds width and height of each image it was handed. A single entry shows that
  // the refused video never got as far as the shell.
  EXPECT_EQ(h.shell.images, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{30, 20}}));

  const fs::path out = h.dir / "export";
  fs::create_directories(out);
  const std::string unknown = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // The unknown id stands between two good ones to show that a failure does not stop the batch:
  // the video after it is still exported.
  auto summary =
      h.call("library_asset_export", Json{{"ids", {photo, unknown, video}}, {"destDir", out.string()}}.dump());
  ASSERT_TRUE(summary.ok) << text_of(summary);
  // Two of three ids exported, one listed with its reason, and the reply as a whole is still ok: a
  // failed item is reported in the summary and is not an error of the command.
  EXPECT_EQ(summary.value.dump(),
            Json({{"exported", 2},
                  {"failed", {{{"id", unknown}, {"error", "asset " + unknown + " not found"}}}},
                  {"cancelled", false}})
                .dump());
  EXPECT_TRUE(fs::exists(out / "p.png"));
  EXPECT_EQ(vornelic::testing::read_text(out / "v.mp4"), "video");
}

// A session bus of our own with nothing on it, for as long as the test runs.
class PrivateBus {
 public:
  // Writes a configuration that listens on a socket in dir, starts the daemon on it and returns
  // once it takes connections, so a client can connect straight after construction.
  explicit PrivateBus(const fs::path& dir) : socket_(dir / "bus") {
    vornelic::testing::write_text(dir / "bus.conf", R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" + socket_.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
    // Kept in a named string because argv points into it until posix_spawnp has returned.
    const std::string config = "--config-file=" + (dir / "bus.conf").string();
    // With --nofork the daemon stays the process that was spawned, so pid_ is the one to signal
    // and to wait for.
    const char* argv[] = {"dbus-daemon", config.c_str(), "--nofork", "--nopidfile", nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    // Sends the daemon's stderr (descriptor 2) to /dev/null, to keep its messages out of the test
    // output.
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    // The spawn call reports failure by its return value, an error number, and not through errno.
    // It does not change the argument strings, which is why the const_cast is allowed.
    EXPECT_EQ(::posix_spawnp(&pid_, "dbus-daemon", &quiet, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&quiet);
    // The socket file appears at bind, before the daemon listens: ready once a
    // connection is taken.
    EXPECT_TRUE(vornelic::testing::wait_until(std::chrono::seconds(10), [&] { return accepts(); }));
    address_ = "unix:path=" + socket_.string();
  }
  ~PrivateBus() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  const std::string& address() const { return address_; }

 private:
  // One connection attempt, closed again at once. Every failure reads as "not yet", so the
  // constructor's wait simply tries again until its time is up.
  bool accepts() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Zeroed so that the path copied in below ends in a NUL without one being written.
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    const std::string path = socket_.string();
    // The test is >= and not > because one byte must stay free for the NUL: with the 108 bytes
    // Linux gives sun_path, a path of 107 fits and one of 108 is refused.
    if (path.size() >= sizeof(where.sun_path)) {
      ::close(fd);
      return false;
    }
    std::copy(path.begin(), path.end(), where.sun_path);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof(where)) == 0;
    ::close(fd);
    return ok;
  }

  fs::path socket_;
  pid_t pid_ = 0;
  std::string address_;
};

// A file manager on the bus: records ShowItems, or never answers it.
class FakeFileManager {
 public:
  // The service runs on its own thread, since the test thread is blocked in the reveal while the
  // call must be served. The thread starts in the body, after loop_, ready_ and lock_ are
  // initialised, although they are declared below thread_. Waiting for ready_ lets the test call
  // as soon as the object exists.
  FakeFileManager(const std::string& address, bool answers) : answers_(answers) {
    thread_ = std::thread([this, address] { run(address); });
    EXPECT_TRUE(vornelic::testing::wait_until(std::chrono::seconds(10), [&] { return ready_.load(); }));
  }
  ~FakeFileManager() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  // Returns a copy under the lock, because the method handler appends on the service thread.
  std::vector<std::string> shown() {
    std::lock_guard g(lock_);
    return shown_;
  }

 private:
  // GDBus checks incoming calls against this description, so the handler can unpack an array of
  // strings and a string without testing the types itself.
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
      "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup' direction='in'/>"
      "</method></interface></node>";

  void run(const std::string& address) {
    GMainContext* context = g_main_context_new();
    // Must come before the object is registered: GDBus delivers method calls to the context that
    // was the thread's default at registration. Without it they would go to the global context,
    // which this loop does not run.
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    // The second flag makes the connection say Hello to the bus and get a unique name, without
    // which it could not own a well-known one.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    // A C callback cannot capture, so the object comes in through the user data pointer, which is
    // the `this` given at registration.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer self) {
          auto* fm = static_cast<FakeFileManager*>(self);
          GVariantIter* uris = nullptr;
          const gchar* startup = nullptr;
          // "as" allocates an iterator that must be freed below; "&s" only borrows a pointer into
          // params. The strings read in the loop are borrowed too, and push_back copies them
          // before params goes away.
          g_variant_get(params, "(as&s)", &uris, &startup);
          const gchar* uri = nullptr;
          while (g_variant_iter_next(uris, "&s", &uri)) {
            std::lock_guard g(fm->lock_);
            fm->shown_.push_back(uri);
          }
          g_variant_iter_free(uris);
          // A null value sends an empty reply, which fits a method without out arguments.
          // Returning it gives up the invocation; one that is held instead stays owned here until
          // run() releases it.
          if (fm->answers_) g_dbus_method_invocation_return_value(invocation, nullptr);
          else fm->held_.push_back(invocation);  // never answered
        },
        nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    // The name is asked for after the object is registered, so a caller that finds the name on the
    // bus also finds the object behind it.
    GVariant* owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (owned) g_variant_unref(owned);
    ready_ = true;
    g_main_loop_run(loop_);
    // held_ needs no lock: the handler and this loop both run on the service thread.
    for (auto* held : held_) g_object_unref(held);
    // Closing the connection gives up the bus name, so a later fake on the same bus can take it.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    g_dbus_node_info_unref(node);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  bool answers_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::atomic<bool> ready_{false};
  std::mutex lock_;
  std::vector<std::string> shown_;
  std::vector<GDBusMethodInvocation*> held_;
};

TEST(AssetCommands, RevealGoesThroughTheFileManagerOnTheSessionBus) {
  Library h;
  // The space in the name is there for the URI check below, where it must arrive escaped.
  vornelic::testing::write_text(h.lib->root / "pics/a b.jpg", "a");
  const std::string a = h.add("pics/a b.jpg"), gone = h.add("pics/gone.jpg");
  PrivateBus bus(h.dir.path());
  // Declared after the bus, so the variable is restored before the daemon is stopped.
  vornelic::testing::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());

  // Nobody on the bus: the file's folder goes to the default file manager
  // instead, at once; when that fails too, the error says so in words.
  const fs::path file = h.lib->root / "pics/a b.jpg";
  std::vector<fs::path> opened;
  auto opens = [&](const fs::path& folder) -> Result<void, std::string> {
    opened.push_back(folder);
    return {};
  };
  EXPECT_TRUE(system::reveal_file(file, system::kRevealTimeout, opens));
  EXPECT_EQ(opened, std::vector<fs::path>{h.lib->root / "pics"});
  auto refuses = [](const fs::path&) -> Result<void, std::string> { return fail(std::string("no handler")); };
  auto nobody = system::reveal_file(file, system::kRevealTimeout, refuses);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error(), "No file manager could show a b.jpg, and its folder " + (h.lib->root / "pics").string() +
                                " could not be opened either (no handler).");

  // The file of this row was never written. The error names that, and not the absent file manager,
  // although nobody is on the bus yet.
  auto missing = h.call("library_asset_reveal", Json{{"id", gone}}.dump());
  EXPECT_EQ(text_of(missing), "No such file or directory (os error 2)");

  {
    FakeFileManager files(bus.address(), true);
    auto shown = h.call("library_asset_reveal", Json{{"id", a}}.dump());
    EXPECT_TRUE(shown.ok) << text_of(shown);
    // The expected URI starts from the canonical root, so a temp folder reached through a symlink
    // still compares equal.
    std::string uri = "file://" + (fs::canonical(h.lib->root) / "pics/a b.jpg").string();
    // Ends because the replacement holds no space itself; "a b.jpg" becomes "a%20b.jpg".
    for (std::size_t at; (at = uri.find(' ')) != std::string::npos;) uri.replace(at, 1, "%20");
    EXPECT_EQ(files.shown(), std::vector<std::string>{uri});
  }
  {
    // A file manager that takes the call and never answers: the reveal gives up.
    FakeFileManager stuck(bus.address(), false);
    opened.clear();
    // A short timeout in place of kRevealTimeout keeps the test quick. Silence must end in the
    // same words as an empty bus.
    auto given_up = system::reveal_file(file, std::chrono::milliseconds(300), refuses);
    ASSERT_FALSE(given_up);
    EXPECT_EQ(given_up.error(), nobody.error());
    // The call did arrive, so it was the timeout and not a missing service that led to the
    // fallback.
    EXPECT_EQ(stuck.shown().size(), 1u);
    // Once the wait is over the folder is opened as before, and the reveal counts as a success.
    EXPECT_TRUE(system::reveal_file(file, std::chrono::milliseconds(300), opens));
    EXPECT_EQ(opened, std::vector<fs::path>{h.lib->root / "pics"});
  }
}

}  // namespace
}  // namespace vornelic::app
