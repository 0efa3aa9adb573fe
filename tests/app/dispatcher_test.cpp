/*
 * Drives commands through the dispatcher with a fake shell and view, and checks where bodies run,
 * how arguments are decoded and what reply comes back. A named call goes through invoke_handler,
 * which looks the command up. Tests that need a special body build their own row and hand it to
 * dispatch. Replies arrive through a callback, mostly turned into a future because a body may run
 * on another thread. Death tests confirm that bodies touching the disk in the wrong place, or
 * reading arguments their row does not describe, are stopped.
 */
#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <future>
#include <latch>
#include <memory>
#include <thread>

#include <asio/post.hpp>

#include "core/library/db/pool.h"
#include "core/library/device_settings.h"
#include "core/util/atomic_file.h"
#include "core/util/file_io.h"
#include "core/runtime/runtime.h"
#include "core/util/worker_check.h"
#include "core/util/confined.h"

#include "tests/app/fake_shell.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vornelic::app {
namespace {

using testing::FakeShell;
using testing::FakeView;

// Well formed, so that calls using it get past id decoding and fail, if at all, for the reason
// under test.
constexpr const char* kUuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Holds everything a call needs, with the shell and view faked so tests can inspect what reached
// them. Without a config path, commands that save the config fail, and several tests use that on
// purpose.
struct Harness {
  explicit Harness(std::optional<std::filesystem::path> config_path = std::nullopt)
      : state(AppConfig{}, std::move(config_path)) {}
  LibraryState state;
  BootState boot;
  VideoProxyBuilds video;
  MapState map = MapState::create(kDefaultTileBaseUrl);
  FakeShell shell;
  std::shared_ptr<FakeView> view = std::make_shared<FakeView>();
  // Built from the members above it. Members are initialised in the order they are declared, so
  // this one has to stay below them.
  Services services{state, boot, video, map, shell};

  // The reply, or nothing when the dispatcher did not take the call.
  std::optional<Reply> call_payload(std::string name, Payload payload) {
    // The callback shares ownership of the promise, so it can be copied and can outlive this
    // function's locals while another thread finishes the reply.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    Invocation inv{std::move(name), std::move(payload), view, [promise](Reply r) { promise->set_value(std::move(r)); }};
    // A call that was not taken has nobody to fulfil the promise, so this must return before the
    // wait below.
    if (!invoke_handler(services, std::move(inv))) return std::nullopt;
    // Blocks the test thread until the body has replied. A command that does not reply therefore
    // shows up as a hang, not as a failed check.
    return future.get();
  }
  // The text must itself be valid JSON, since parse throws otherwise. Wrong arguments are
  // expressed as valid JSON with the wrong content.
  std::optional<Reply> call(std::string name, std::string_view json_text) {
    return call_payload(std::move(name), Payload(Json::parse(json_text)));
  }
};

std::string text_of(const Reply& r) { return r.value.is_string() ? r.value.get<std::string>() : r.value.dump(); }

// Bodies that wait on SQLite, files, the network or the folder probe stay off
// the runtime's task workers, and the ones that rewrite the config file off the
// main thread.
TEST(Dispatcher, BodiesThatWaitOnTheDiskRunOnTheBlockingPool) {
  struct Case {
    const char* name;
    Runs runs;
  };
  // Each row pairs a command with the place its body must run. Moving a command to another place
  // in the real table means changing its row here too, after checking what the body waits for.
  const Case cases[] = {
      {"library_status", Runs::blocking},       {"library_create", Runs::blocking},
      {"library_open_at", Runs::blocking},      {"library_maintenance_run", Runs::blocking},
      {"library_settings_set", Runs::blocking}, {"library_stats", Runs::blocking},
      {"update_check", Runs::blocking},         {"app_theme_remember", Runs::serial},
      {"crash_reporting_set", Runs::serial},    {"crash_reporting_dismiss_prompt", Runs::serial},
      {"performance_set", Runs::serial},        {"library_settings_get", Runs::main},
      {"boot_quit", Runs::main},
      // Bodies that wait for whole runs, passes, downloads or a watch that lasts
      // as long as the library: on the worker of their kind, off the blocking pool.
      {"import_paths", Runs::imports},          {"library_adopt", Runs::imports},
      {"library_sync_scan", Runs::library_scan}, {"library_watch", Runs::watch},
      {"people_scan_run", Runs::faces},         {"people_rescan", Runs::faces},
      {"people_rescan_full", Runs::faces},      {"ocr_scan_run", Runs::text},
      {"tags_scan_run", Runs::tags},            {"people_face_crops_backfill", Runs::face_crops},
      {"editor_save_copy", Runs::save_copy},    {"library_video_playback_path", Runs::playback},
      {"people_models_download", Runs::downloads}, {"ocr_models_download", Runs::downloads},
      {"tags_models_download", Runs::downloads}, {"subject_models_download", Runs::downloads},
      {"map_pack_download", Runs::downloads},
      // Catalog reads and writes the page waits for.
      {"albums_list", Runs::blocking},          {"library_assets_page", Runs::blocking},
      {"tags_library_list", Runs::blocking},    {"library_asset_set_video_thumbs", Runs::blocking},
  };
  for (const auto& c : cases) {
    // Looks in the real command table, so a renamed or removed command fails here by name before
    // the entry is dereferenced.
    const CommandEntry* entry = find_command(c.name);
    ASSERT_TRUE(entry) << c.name;
    EXPECT_EQ(entry->runs, c.runs) << c.name;
  }
}

// Every task worker held up (as by a slow disk under a body): a blocking-pool
// command still answers.
TEST(Dispatcher, BlockingCommandsAnswerWhileEveryTaskWorkerIsBusy) {
  Harness h;
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1. The number
  // must match the runtime's task workers: with fewer workers than tasks the wait below would not
  // end, and with more, some would stay free and the test would prove less.
  const std::size_t workers = std::max(1u, std::thread::hardware_concurrency());
  // Shared with the held tasks: they are still leaving release.wait() when the
  // test has returned.
  struct Hold {
    explicit Hold(std::ptrdiff_t n) : all_busy(n) {}
    std::latch all_busy;
    std::latch release{1};
  };
  auto hold = std::make_shared<Hold>(static_cast<std::ptrdiff_t>(workers));
  for (std::size_t i = 0; i < workers; ++i)
    asio::post(runtime::global().executor(), [hold] {
      // Each task reports that it occupies a worker before it blocks. A blocked worker can't take
      // a second task, so the latch reaches zero only when that many workers are held.
      hold->all_busy.count_down();
      hold->release.wait();
    });
  // Without this wait the command could be served by a worker that had not yet been taken.
  hold->all_busy.wait();
  auto reply = h.call("library_stats", "{}");
  // Released before the assertions, because a failing ASSERT returns at once and would leave the
  // workers blocked for the tests that follow.
  hold->release.count_down();
  ASSERT_TRUE(reply);
  EXPECT_EQ(text_of(*reply), "no library is currently open");
}

// What the bodies below touch: a catalog pool and a library folder, made by the
// test thread before the body runs.
struct Touched {
  // Declared first and so destroyed last: the pool and the settings are gone before their folder
  // is removed.
  vornelic::testing::TempDir dir;
  std::shared_ptr<library::db::Pool> pool;
  std::optional<library::DeviceSettings> settings{};
};
// The handlers are plain functions that receive only the call, so the fixture reaches them through
// this pointer. It does not own anything: each run sets it before dispatching and clears it once
// the reply is in.
Touched* g_touched = nullptr;

// The connection is held only until the body returns. A failure becomes an error reply, so the run
// on the blocking pool shows it as a reply that is not ok.
CommandResult acquires_a_catalog_connection(CommandCall&) {
  auto conn = g_touched->pool->acquire();
  if (!conn) return fail(text_error(conn.error().message));
  return Json(nullptr);
}
CommandResult opens_a_library_file(CommandCall&) {
  // The name is relative to the library folder, where each run writes photo.jpg before dispatching
  // this body.
  auto fd = util::open_beneath(g_touched->dir.path(), "photo.jpg", O_RDONLY);
  if (!fd) return fail(text_error("not opened"));
  return Json(nullptr);
}

// A task body that waits on the catalog or a library file would hold up the
// workers that run the sync loop and imports: the test builds stop it there,
// and the same body runs on the blocking pool.
TEST(DispatcherDeathTest, ATaskBodyThatTouchesTheCatalogOrALibraryFileIsStopped) {
  // With the checks off the body would simply succeed and EXPECT_DEATH would fail, so the test is
  // skipped.
  if (!util::checks_armed()) GTEST_SKIP() << "the worker checks are armed in debug builds and under VORNELIC_TEST";
  // In this style the child process starts the test binary afresh up to the death statement
  // instead of only forking. A fork copies just the calling thread, which is no good once the
  // runtime's workers exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    Handler handler;
    const char* panic;
  };
  const Case cases[] = {
      {acquires_a_catalog_connection, "a catalog connection acquired on a runtime task worker"},
      {opens_a_library_file, "a library file opened on a runtime task worker"},
  };
  // Builds its own folder, catalog and harness on each call, so a run that dies in the child
  // process leaves nothing half used for the next one. The catalog is opened here, before the body
  // runs, so the body's own access is the only one under test.
  auto run = [](Handler handler, Runs runs) {
    Touched touched;
    vornelic::testing::write_text(touched.dir / "photo.jpg", "x");
    library::db::PoolOptions options;
    options.connection.path = touched.dir / "catalog.db";
    touched.pool = library::db::Pool::open(options).value();
    g_touched = &touched;
    Harness h;
    // A row made by hand goes straight to dispatch, so the same handler can be tried in different
    // places without being in the command table.
    const CommandEntry entry{"test_command", runs, handler};
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    dispatch(h.services, entry,
             Invocation{"test_command", Payload(Json::object()), h.view,
                        [promise](Reply r) { promise->set_value(std::move(r)); }});
    // The wait also keeps the local fixture alive until the body has finished with it.
    Reply reply = future.get();
    g_touched = nullptr;
    return reply;
  };
  for (const auto& c : cases) {
    // The second argument is matched against what the dying process wrote, so an abort for some
    // other reason does not pass.
    EXPECT_DEATH(run(c.handler, Runs::task), c.panic);
    // The same body must succeed on the blocking pool, which proves that the place is refused and
    // not the work, and that the fixture itself is usable.
    EXPECT_TRUE(run(c.handler, Runs::blocking).ok) << c.panic;
  }
}

CommandResult reads_a_file(CommandCall&) {
  auto bytes = util::read_file(g_touched->dir / "photo.jpg");
  if (!bytes) return fail(text_error("not read"));
  return Json(nullptr);
}
// Goes through the atomic writer, so this covers writing a file apart from the plain read above.
CommandResult writes_a_file(CommandCall&) {
  auto written = util::atomic_file::write_file(g_touched->dir / "note.txt", "x");
  if (!written) return fail(text_error("not written"));
  return Json(nullptr);
}
// Uses the settings member, which only the main-thread test fills in. Running this body from the
// other test's fixture would dereference an empty optional.
CommandResult writes_a_device_setting(CommandCall&) {
  if (auto set = g_touched->settings->set("k", json::Value(1)); !set) return fail(text_error("not set"));
  return Json(nullptr);
}

// A body on the main thread that waits on the disk freezes the window: the test
// builds stop one that opens or writes a file, flushes the device settings or
// takes a catalog connection; the same body runs on the blocking pool.
TEST(DispatcherDeathTest, AMainThreadBodyThatWaitsOnTheDiskIsStopped) {
  if (!util::checks_armed()) GTEST_SKIP() << "the checks are armed in debug builds and under VORNELIC_TEST";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    Handler handler;
    const char* panic;
  };
  // The two bodies shared with the task worker test must die here with a different text, one that
  // names the main thread. That tells a developer which rule was broken.
  const Case cases[] = {
      {acquires_a_catalog_connection, "a catalog connection acquired in a body on the main thread"},
      {opens_a_library_file, "a library file opened in a body on the main thread"},
      {reads_a_file, "a file opened in a body on the main thread"},
      {writes_a_file, "a file written in a body on the main thread"},
      {writes_a_device_setting, "a device settings write in a body on the main thread"},
  };
  auto run = [](Handler handler, Runs runs) {
    Touched touched;
    vornelic::testing::write_text(touched.dir / "photo.jpg", "x");
    library::db::PoolOptions options;
    options.connection.path = touched.dir / "catalog.db";
    touched.pool = library::db::Pool::open(options).value();
    // Like the catalog, the settings are read on the test thread before any body runs. Only disk
    // work done inside a dispatched body is meant to be stopped.
    touched.settings.emplace(library::DeviceSettings::read(touched.dir.path()));
    g_touched = &touched;
    Harness h;
    const CommandEntry entry{"test_command", runs, handler};
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    dispatch(h.services, entry,
             Invocation{"test_command", Payload(Json::object()), h.view,
                        [promise](Reply r) { promise->set_value(std::move(r)); }});
    Reply reply = future.get();
    g_touched = nullptr;
    return reply;
  };
  for (const auto& c : cases) {
    EXPECT_DEATH(run(c.handler, Runs::main), c.panic);
    EXPECT_TRUE(run(c.handler, Runs::blocking).ok) << c.panic;
  }
}

// Reads a, then b, and discards both, since only the act of reading matters. The rows in the test
// below vary around this fixed sequence.
CommandResult reads_a_and_b(CommandCall& call) {
  (void)VORNELIC_TRY(call.args.string("a"));
  (void)VORNELIC_TRY(call.args.u32("b"));
  return Json(nullptr);
}

// The page's map is checked against the rows, so a body must read what its row
// says: the test builds stop one that reads an argument of another kind, one
// its row does not list, or out of the row's order.
TEST(DispatcherDeathTest, ABodyThatReadsWhatItsRowDoesNotDescribeIsStopped) {
  if (!util::checks_armed()) GTEST_SKIP() << "the argument checks are armed in debug builds and under VORNELIC_TEST";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Static, so the arrays outlive the spans taken of them. The first matches the body; the others
  // change the kind of b, leave b out, or swap the order.
  static constexpr ArgShape kRight[] = {{"a", ArgKind::string}, {"b", ArgKind::u32}};
  static constexpr ArgShape kOtherKind[] = {{"a", ArgKind::string}, {"b", ArgKind::i64}};
  static constexpr ArgShape kUnlisted[] = {{"a", ArgKind::string}};
  static constexpr ArgShape kOtherOrder[] = {{"b", ArgKind::u32}, {"a", ArgKind::string}};
  auto run = [](std::span<const ArgShape> args) {
    Harness h;
    const CommandEntry entry{"test_command", Runs::main, reads_a_and_b, args};
    // A plain local captured by reference is enough here, because a body that runs on the main
    // thread has replied by the time dispatch returns.
    std::optional<Reply> reply;
    dispatch(h.services, entry,
             Invocation{"test_command", Payload(Json{{"a", "x"}, {"b", 1}}), h.view, [&](Reply r) { reply = r; }});
    return reply && reply->ok;
  };
  // The matching row has to pass first, otherwise the deaths below could come from the body or the
  // payload and not from the row.
  EXPECT_TRUE(run(kRight));
  for (auto args : {std::span<const ArgShape>(kOtherKind), std::span<const ArgShape>(kUnlisted)})
    EXPECT_DEATH(run(args), "command test_command reads `b` where its row");
  // The message names b although the body reads a first. Reading a passes over the entry for b,
  // and the later read of b is then out of order.
  EXPECT_DEATH(run(kOtherOrder), "command test_command reads `b` where its row");
}

// The file ends with the last of many quick changes, in the order asked.
TEST(Dispatcher, ConfigChangesLandInTheOrderTheyWereAsked) {
  vornelic::testing::TempDir dir;
  Harness h(dir / "config.json");
  // Five modes over twenty rounds make 100 changes. The sequence ends in light, so that is the
  // value both memory and file must hold at the end.
  const char* modes[] = {"dark", "light", "system", "dark", "light"};
  // The futures are collected instead of being awaited one by one, so that changes pile up and
  // their order is really put to the test.
  std::vector<std::future<Reply>> replies;
  for (int round = 0; round < 20; ++round)
    for (const char* mode : modes) {
      auto promise = std::make_shared<std::promise<Reply>>();
      replies.push_back(promise->get_future());
      Invocation inv{"app_theme_remember", Payload(Json{{"mode", mode}}), h.view,
                     [promise](Reply r) { promise->set_value(std::move(r)); }};
      ASSERT_TRUE(invoke_handler(h.services, std::move(inv)));
    }
  // Only when each reply is in can the file be compared, since an unanswered change might still be
  // about to rewrite it.
  for (auto& reply : replies) EXPECT_TRUE(reply.get().ok);
  EXPECT_EQ(h.call("app_theme_get", "{}")->value, "light");
  EXPECT_NE(vornelic::testing::read_text(dir / "config.json").find("\"light\""), std::string::npos);
}

CommandResult throws_runtime_error(CommandCall&) { throw std::runtime_error("bad things"); }
CommandResult throws_bad_alloc(CommandCall&) { throw std::bad_alloc(); }
// An int is not derived from std::exception, so only a catch-all can stop it, and the reply has no
// message to quote.
CommandResult throws_other(CommandCall&) { throw 42; }
// Parses the text argument as JSON, so the exception comes from a library call inside the body.
// The text sent below is an opening brace followed by nope, which fails at the third column.
CommandResult throws_from_json(CommandCall& call) { return Json::parse(call.args.string("text").value()); }

// A body that throws is answered with an error, logged, and the dispatcher
// keeps serving, wherever the body ran.
TEST(Dispatcher, AThrowingBodyYieldsAnErrorReplyAndTheProgramStaysUp) {
  vornelic::testing::LogCapture logs;
  Harness h;
  struct Case {
    Handler handler;
    std::string want;
  };
  const Case cases[] = {
      {throws_runtime_error, "command test_command failed: bad things"},
      {throws_bad_alloc, "command test_command failed: std::bad_alloc"},
      {throws_other, "command test_command failed: an unknown error"},
      {throws_from_json, "command test_command failed: [json.exception.parse_error.101] parse error at line 1, "
                         "column 3: syntax error while parsing object key - invalid literal; last read: '{no'; "
                         "expected string literal"},
  };
  static constexpr ArgShape kText[] = {{"text", ArgKind::string}};
  // Five places times four bodies give 20 failures, the count expected in the log below. Adding a
  // place or a body changes both counts.
  for (Runs runs : {Runs::main, Runs::task, Runs::blocking, Runs::serial, Runs::imports}) {
    for (const auto& c : cases) {
      // All four handlers share the row with text, though only the last reads it: a listed
      // argument that stays unread does not stop a body.
      const CommandEntry entry{"test_command", runs, c.handler, kText};
      auto promise = std::make_shared<std::promise<Reply>>();
      auto future = promise->get_future();
      dispatch(h.services, entry,
               Invocation{"test_command", Payload(Json{{"text", "{nope"}}), h.view,
                          [promise](Reply r) { promise->set_value(std::move(r)); }});
      Reply reply = future.get();
      EXPECT_FALSE(reply.ok);
      EXPECT_EQ(text_of(reply), c.want) << static_cast<int>(runs);
    }
  }
  // Still serving.
  EXPECT_TRUE(h.call("performance_get", "{}").value().ok);
  logging::reset_for_tests();
  EXPECT_EQ(logs.count("a command body failed"), 20);
  EXPECT_EQ(logs.count("command=test_command"), 20);
}

// Covers wrong case, a trailing space, a bare prefix, an empty name and an extra character, so
// names must match in full.
TEST(Dispatcher, UnknownNamesAreNotTaken) {
  Harness h;
  for (const char* name : {"Boot_quit", "boot_quit ", "boot", "", "library_status2"}) {
    EXPECT_FALSE(h.call(name, "{}")) << name;
    EXPECT_EQ(not_found_text(name), std::string("Command ") + name + " not found");
  }
  // The fake shell's code is still at its starting value, so none of the names close to boot_quit
  // made the program quit.
  EXPECT_EQ(h.shell.exit_code, -1);
}

// Arguments are decoded in the order the body asks for them and the first failure is the reply, so
// one call reports one argument even when several are wrong.
TEST(Dispatcher, ArgumentDecodingReplies) {
  struct Case {
    const char* command;
    std::string args;
    std::string want;
  };
  // The variants are listed in a fixed order that the error text repeats, so adding a job kind
  // means extending this string.
  const std::string job_kinds =
      "one of `import`, `face_scan`, `model_download`, `sync`, `save_copy`, `ocr_scan`, `face_crops`, `tag_scan`, "
      "`map_pack_download`, `asset_export`";
  // Where the expected text says that no library is open, decoding has succeeded and the body was
  // reached. Ranges belong to the type: month 256 is refused here as too large for u8, while 13
  // passes decoding and is left to the body. 2147483648 is one more than an i32 can hold, and 2e9
  // is refused as floating point although it is a whole number. The page command accepts an absent
  // cursor and limit just as it accepts null.
  const Case cases[] = {
      {"people_get", "{}", "invalid args `id` for command `people_get`: command people_get missing required key id"},
      {"people_get", R"({"id": 7})",
       "invalid args `id` for command `people_get`: invalid type: integer `7`, expected a string"},
      {"people_get", "[1]", "invalid args `id` for command `people_get`: command people_get missing required key id"},
      {"people_get", R"({"id": null})", "invalid args `id` for command `people_get`: invalid type: null, expected a string"},
      {"library_settings_get", R"({"key": "a"})", "no library is currently open"},
      {"library_settings_get", "{}",
       "invalid args `key` for command `library_settings_get`: command library_settings_get missing required key key"},
      {"job_cancel", R"({"kind": "Sync"})",
       "invalid args `kind` for command `job_cancel`: unknown variant `Sync`, expected " + job_kinds},
      {"job_cancel", R"({"kind": 3})",
       "invalid args `kind` for command `job_cancel`: invalid type: integer `3`, expected string or map"},
      {"job_cancel", R"({"kind": {"sync": null, "import": null}})",
       "invalid args `kind` for command `job_cancel`: invalid value: map, expected map with a single key"},
      {"editor_source_rgba", std::string(R"({"id": ")") + kUuid + R"(", "maxEdge": 1.5})", ""},
      {"library_assets_on_this_day", R"({"viewerOffsetMinutes": 60, "month": 256, "day": 1, "beforeYear": 2026})",
       "invalid args `month` for command `library_assets_on_this_day`: invalid value: integer `256`, expected u8"},
      {"library_assets_on_this_day", R"({"viewerOffsetMinutes": 2147483648})",
       "invalid args `viewerOffsetMinutes` for command `library_assets_on_this_day`: invalid value: integer "
       "`2147483648`, expected i32"},
      {"thumb_storage_set_capacity", R"({"capacityBytes": 2e9})",
       "invalid args `capacityBytes` for command `thumb_storage_set_capacity`: invalid type: floating point "
       "`2000000000.0`, expected u64"},
      {"editor_get_stack", R"({"id": "x"})",
       "invalid args `id` for command `editor_get_stack`: UUID parsing failed: invalid character: expected an "
       "optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `x` at 1"},
      {"editor_get_stack", R"({"id": "67e55044-10b1-426f-9247"})",
       "invalid args `id` for command `editor_get_stack`: UUID parsing failed: invalid group count: expected 5, "
       "found 4"},
      {"editor_get_stack", R"({"id": "67e5504"})",
       "invalid args `id` for command `editor_get_stack`: UUID parsing failed: invalid length: expected length 32 "
       "for simple format, found 7"},
      {"editor_get_stack", R"({"id": 12})",
       "invalid args `id` for command `editor_get_stack`: invalid type: integer `12`, expected a formatted UUID string"},
      {"library_asset_soft_delete", R"({"ids": ["x"]})",
       "invalid args `ids` for command `library_asset_soft_delete`: UUID parsing failed: invalid character: expected "
       "an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `x` at 1"},
      {"library_asset_soft_delete", R"({"ids": "x"})",
       "invalid args `ids` for command `library_asset_soft_delete`: invalid type: string \"x\", expected a sequence"},
      {"albums_search_tags", R"({"labels": ["a", 1]})",
       "invalid args `labels` for command `albums_search_tags`: invalid type: integer `1`, expected a string"},
      // The album's body parses ids once it has the library.
      {"albums_add_assets", R"({"albumId": "a", "assetIds": ["x"]})", "no library is currently open"},
      {"library_open_at", R"({"path": false})",
       "invalid args `path` for command `library_open_at`: invalid type: boolean `false`, expected path string"},
      {"library_open_at", "{}",
       "invalid args `path` for command `library_open_at`: command library_open_at missing required key path"},
      {"library_assets_page", "{}", "no library is currently open"},
      {"library_assets_page", R"({"cursor": null, "limit": null})", "no library is currently open"},
      {"library_assets_page", R"({"limit": -5})",
       "invalid args `limit` for command `library_assets_page`: invalid value: integer `-5`, expected u32"},
      {"ocr_scan_run", R"({"importedSinceUnixMs": 5})",
       "invalid args `onEvent` for command `ocr_scan_run`: command ocr_scan_run missing required key onEvent"},
      {"import_paths", "{}",
       "invalid args `paths` for command `import_paths`: command import_paths missing required key paths"},
      {"ocr_models_download", R"({"packs": ["latin", "greek"]})",
       "invalid args `packs` for command `ocr_models_download`: unknown variant `greek`, expected one of `latin`, "
       "`cjk`, `cyrillic`"},
      {"library_adopt", R"({"path": "/p", "mode": "move"})",
       "invalid args `mode` for command `library_adopt`: unknown variant `move`, expected `index_in_place` or "
       "`reorganize`"},
      {"map_resource", "{}",
       "invalid args `path` for command `map_resource`: command map_resource missing required key path"},
      {"boot_report", R"({"step": "starting"})",
       "invalid args `report` for command `boot_report`: command boot_report missing required key report"},
      {"boot_report", "{}", "invalid args `step` for command `boot_report`: command boot_report missing required key step"},
      {"boot_report", R"({"step": "starting", "report": {"kind": "late"}})",
       "invalid args `report` for command `boot_report`: unknown variant `late`, expected `done` or `failed`"},
      {"boot_report", R"({"step": "starting", "report": {"kind": "failed"}})",
       "invalid args `report` for command `boot_report`: missing field `failure`"},
      {"boot_report", R"({"step": "open_library", "report": {"kind": "done"}})",
       "the OpenLibrary startup step is observed by the backend and cannot be reported"},
      {"boot_watch", R"({"onEvent": "__CHANNEL__:"})",
       "invalid channel value `__CHANNEL__:`, expected a string in the `__CHANNEL__:ID` format"},
      {"boot_watch", R"({"onEvent": "__CHANNEL__:+"})",
       "invalid channel value `__CHANNEL__:+`, expected a string in the `__CHANNEL__:ID` format"},
      {"boot_watch", R"({"onEvent": "__CHANNEL__:4294967296"})",
       "invalid channel value `__CHANNEL__:4294967296`, expected a string in the `__CHANNEL__:ID` format"},
      {"boot_watch", R"({"onEvent": "7"})", "invalid channel value `7`, expected a string in the `__CHANNEL__:ID` format"},
      {"boot_watch", R"({"onEvent": 7})",
       "invalid args `onEvent` for command `boot_watch`: invalid type: integer `7`, expected a string"},
      {"library_asset_set_video_thumbs",
       std::string(R"({"assetId": ")") + kUuid + R"(", "payload": [{"size": 1, "bytes": [300], "width": 1, "height": 1}]})",
       "invalid args `payload` for command `library_asset_set_video_thumbs`: invalid value: integer `300`, expected u8"},
      {"performance_set", R"({"mode": "turbo"})",
       "invalid args `mode` for command `performance_set`: unknown variant `turbo`, expected one of `auto`, `light`, "
       "`full`"},
      {"system_open_url", R"({"url": "mailto:someone@example.com"})",
       "refusing to open non-web URL: mailto:someone@example.com"},
  };
  Harness h;
  for (const auto& c : cases) {
    // An empty expectation marks a row that is not called. The fractional maxEdge it holds is
    // covered by the next test, with the full text.
    if (c.want.empty()) continue;
    auto reply = h.call(c.command, c.args);
    ASSERT_TRUE(reply) << c.command;
    EXPECT_FALSE(reply->ok) << c.command << " " << c.args;
    EXPECT_EQ(text_of(*reply), c.want) << c.command << " " << c.args;
  }
}

TEST(Dispatcher, IntegersWrittenWithAFractionOrOutOfRangeAreRefused) {
  Harness h;
  struct Case {
    const char* max_edge;
    const char* reason;
  };
  // The way a number is written counts: 5.0 is refused as floating point although its value is
  // whole. 4294967296 is one more than a u32 can hold, and the greatest u32 is accepted below.
  const Case cases[] = {
      {"1.5", "invalid type: floating point `1.5`, expected u32"},
      {"5.0", "invalid type: floating point `5.0`, expected u32"},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"\"5\"", "invalid type: string \"5\", expected u32"},
  };
  for (const auto& c : cases) {
    // The value is spliced in as raw JSON text, so the parser sees 5.0 as written and the last
    // case arrives as a string with its quotes.
    auto reply = h.call("editor_source_rgba", std::string(R"({"id": ")") + kUuid + R"(", "maxEdge": )" + c.max_edge + "}");
    ASSERT_TRUE(reply);
    EXPECT_EQ(text_of(*reply), std::string("invalid args `maxEdge` for command `editor_source_rgba`: ") + c.reason);
  }
  // A valid integer reaches the body, which needs a library.
  auto ok = h.call("editor_source_rgba", std::string(R"({"id": ")") + kUuid + R"(", "maxEdge": 4294967295})");
  EXPECT_EQ(text_of(*ok), "no library is currently open");
}

TEST(Dispatcher, BytesPayloadFailsTheFirstJsonArgument) {
  Harness h;
  // The payload kind is checked when the first argument is read, so the error names id and does
  // not describe the bytes.
  auto reply = h.call_payload("people_get", Payload(Bytes{1, 2, 3}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(text_of(*reply),
            "invalid args `id` for command `people_get`: command people_get expected a value for key id but the IPC "
            "call used a bytes payload");
  // Commands without arguments do not look at the payload.
  EXPECT_TRUE(h.call_payload("performance_get", Payload(Bytes{})).value().ok);
}

TEST(Dispatcher, JobCancelSetsTheKindsFlag) {
  Harness h;
  // A kind may be written as a bare string or as a map with one key whose value is null, and both
  // must have the same effect.
  for (const char* args : {R"({"kind": "sync"})", R"({"kind": {"sync": null}})"}) {
    // Cleared each time round, so the second spelling has to set the flag by itself and cannot
    // pass on the first one's result.
    h.state.cancel_flag(JobKind::sync)->store(false);
    auto reply = h.call("job_cancel", args);
    ASSERT_TRUE(reply && reply->ok) << args;
    EXPECT_TRUE(reply->value.is_null());
    EXPECT_TRUE(h.state.cancel_flag(JobKind::sync)->load());
    // Each kind has its own flag, so cancelling a sync must leave a running import alone.
    EXPECT_FALSE(h.state.cancel_flag(JobKind::import)->load());
  }
}

// The view keeps each message with its channel number, so the test can tell which subscription was
// served. A plus sign before the number is accepted, and +7 means channel 7.
TEST(Dispatcher, ChannelsBindToTheCallingViewAndCarryBootReports) {
  Harness h;
  auto reply = h.call("boot_watch", R"({"onEvent": "__CHANNEL__:+7"})");
  ASSERT_TRUE(reply && reply->ok);
  auto messages = h.view->copy();
  // Subscribing alone sends the current report at once, so a page that subscribes late still
  // learns the state.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, 7u);
  // Compared as text, so the order of the steps and of the keys is part of what the page can rely
  // on.
  EXPECT_EQ(messages[0].second.dump(),
            R"({"steps":[{"step":"starting","state":{"kind":"running"}},{"step":"open_library","state":{"kind":"pending"}},)"
            R"({"step":"migrate_database","state":{"kind":"pending"}},{"step":"repair_details","state":{"kind":"pending"}},)"
            R"({"step":"load_library_data","state":{"kind":"pending"}}],"outcome":"in_progress"})");
  // A refused backend step still publishes the unchanged report.
  h.call("boot_report", R"({"step": "open_library", "report": {"kind": "done"}})");
  EXPECT_EQ(h.view->copy().size(), 2u);
  EXPECT_EQ(h.view->copy()[1].second, messages[0].second);
  // A second subscription replaces the first.
  h.call("boot_watch", R"({"onEvent": "__CHANNEL__:8"})");
  h.call("boot_report", R"({"step": "starting", "report": {"kind": "done"}})");
  auto last = h.view->copy();
  EXPECT_EQ(last.back().first, 8u);
  EXPECT_EQ(last.back().second["steps"][0]["state"]["kind"], "done");
  // The first two messages went to channel 7: the one sent on subscribing and the one after the
  // refused report. From index 2 on, everything must go to channel 8.
  for (std::size_t i = 2; i < last.size(); ++i) EXPECT_EQ(last[i].first, 8u);
}

TEST(Dispatcher, ThemeIsRememberedAndKeptInMemoryWithoutAConfigFolder) {
  vornelic::testing::TempDir dir;
  // The vornelic folder does not exist yet in the temp folder, so saving the theme has to create
  // it as well as the file.
  Harness with(dir / "vornelic" / "config.json");
  EXPECT_TRUE(with.call("app_theme_remember", R"({"mode": "dark"})")->ok);
  EXPECT_EQ(with.call("app_theme_get", "{}")->value, "dark");
  EXPECT_NE(vornelic::testing::read_text(dir / "vornelic" / "config.json").find("\"dark\""), std::string::npos);

  Harness without;
  auto reply = without.call("app_theme_remember", R"({"mode": {"dark": null}})");
  EXPECT_EQ(text_of(*reply),
            "failed to remember the Dark theme for the splash: no app config path available to persist the app config");
  // The theme stays dark although the save failed. This differs from performance_set, which goes
  // back to the old mode in the same situation.
  EXPECT_EQ(without.call("app_theme_get", "{}")->value, "dark");
}

TEST(Dispatcher, PerformanceSetPersistsBroadcastsAndRollsBack) {
  vornelic::testing::TempDir dir;
  Harness h(dir / "config.json");
  auto reply = h.call("performance_set", R"({"mode": "light"})");
  ASSERT_TRUE(reply && reply->ok);
  EXPECT_EQ(reply->value["mode"], "light");
  // Collects the keys in the order they are iterated, so the check covers the order of the reply's
  // fields and not just their presence.
  std::vector<std::string> keys;
  for (auto it = reply->value.begin(); it != reply->value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"mode", "auto_profile", "logical_cores", "total_memory_bytes"}));
  ASSERT_EQ(h.shell.events.size(), 1u);
  EXPECT_EQ(h.shell.events[0].first, "performance-changed");
  // The event carries the same value as the reply, so other listeners learn exactly what the
  // caller learned.
  EXPECT_EQ(h.shell.events[0].second, reply->value);

  Harness unsaved;
  auto refused = unsaved.call("performance_set", R"({"mode": "full"})");
  EXPECT_EQ(text_of(*refused),
            "failed to save the performance mode: no app config path available to persist the app config");
  EXPECT_EQ(unsaved.call("performance_get", "{}")->value["mode"], "auto");
  // No event may go out for a change that was rolled back, or listeners would show a mode that is
  // not in force.
  EXPECT_TRUE(unsaved.shell.events.empty());
}

TEST(Dispatcher, CommandsWithoutTheirSubsystemSayNotAvailable) {
  Harness h;
  // Nothing of the table replies a success it cannot deliver.
  for (const char* name : {"albums_list", "people_list", "tags_status", "ml_lease_status"}) {
    auto reply = h.call(name, R"({"includeHidden": false})");
    EXPECT_FALSE(reply->ok) << name;
    EXPECT_EQ(text_of(*reply), "no library is currently open") << name;
  }
  // The subject model's status needs no library.
  auto status = h.call("subject_models_status", "{}");
  ASSERT_TRUE(status->ok) << text_of(*status);
  EXPECT_EQ(status->value["backend"], "onnx");
  EXPECT_TRUE(status->value["will_segment"].is_boolean());
}

// HOME points at an empty folder, so the outcome does not depend on the libraries of the person
// running the test.
TEST(Dispatcher, LibraryStatusWithoutALocalStoreFinishesTheLibrarySteps) {
  vornelic::testing::TempDir dir;
  vornelic::testing::ScopedEnv home("HOME", dir.path().c_str());
  Harness h;
  auto reply = h.call("library_status", "{}");
  ASSERT_TRUE(reply);
  // Starts at 1 because step 0 is starting, which the page reports itself. The others may end as
  // done or failed; what matters is that none is left pending, which would keep the start screen
  // waiting.
  for (std::size_t step = 1; step < kBootStepCount; ++step)
    EXPECT_NE(h.boot.snapshot().steps[step].kind, StepState::Kind::pending) << step << " " << text_of(*reply);
}

TEST(Dispatcher, ClipboardAndQuitReachTheShell) {
  Harness h;
  EXPECT_TRUE(h.call("clipboard_write_text", R"({"text": "hello"})")->ok);
  EXPECT_EQ(h.shell.clipboard, std::vector<std::string>{"hello"});
  EXPECT_TRUE(h.call("boot_quit", "{}")->ok);
  // The fake's code begins at -1, so 0 here means that quit really reached the shell and asked for
  // a normal exit.
  EXPECT_EQ(h.shell.exit_code, 0);
}

TEST(Dispatcher, BackgroundStatusFollowsTheProfile) {
  Harness h;
  auto reply = h.call("background_activity_report", R"({"busy": false})");
  // With nothing paused there is no time to wait for, so resumes_in_ms is present but null.
  EXPECT_EQ(reply->value.dump(), R"({"paused":false,"resumes_in_ms":null})");
}

}  // namespace
}  // namespace vornelic::app
