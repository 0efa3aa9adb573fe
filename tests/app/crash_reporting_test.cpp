/*
 * Runs the crash report upload against a local HTTP server and checks which pending files are
 * sent, kept or dropped. Reports are files in a pending folder below the data directory, which
 * each upload test points at a temp folder. A pass needs the process-wide consent flag on and the
 * state's running flag clear. The last test covers saving the consent itself and undoing it when
 * the save fails.
 */
#include "app/crash_reporting.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/paths.h"
#include "core/observability/panic_hook.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"

namespace vornelic::app::crash_reporting {
namespace {

namespace fs = std::filesystem;
namespace hook = observability::panic_hook;
using vornelic::testing::HttpAnswer;
using vornelic::testing::HttpServer;
using vornelic::testing::ScopedEnv;
using vornelic::testing::TempDir;
using vornelic::testing::write_text;

// The flag belongs to the process, not to one state, so it is cleared on scope exit even when an
// ASSERT returns early. The opted-out test relies on finding it off.
struct ConsentOn {
  ConsentOn() { hook::crash_reporting_enabled().store(true); }
  ~ConsentOn() { hook::crash_reporting_enabled().store(false); }
};

// Sent are 201, 200 and the report exactly at the size limit. The server error 500 and the
// throttling 429 are kept for a later pass. 400, 413 and the oversized file are dropped, which
// gives 3, 2 and 3.
TEST(CrashUpload, StatusDecidesWhatHappensToEachReport) {
  TempDir dir;
  ScopedEnv data("XDG_DATA_HOME", dir.path().c_str());
  fs::path pending = crash_dir() / "pending";
  fs::create_directories(pending);
  // Names sort oldest first; the body says which status the server gives it.
  const std::pair<const char*, int> files[] = {
      {"0000000001-1-0.json", 201}, {"0000000002-1-1.json", 400}, {"0000000003-1-2.json", 413},
      {"0000000004-1-3.json", 500}, {"0000000005-1-4.json", 429}, {"0000000006-1-5.json", 200},
  };
  for (auto [name, status] : files) write_text(pending / name, fmt::format(R"({{"status":{}}})", status));
  // One byte over the limit is dropped, while the next file, exactly at the limit, is still sent.
  write_text(pending / "0000000007-1-6.json", std::string(kMaxUploadBytes + 1, 'x'));
  write_text(pending / "0000000008-1-7.json", std::string(kMaxUploadBytes, 'y'));
  write_text(pending / ".json", "never listed");
  write_text(pending / "0000000009-1-8.tmp", "never listed");

  HttpServer server([](const vornelic::testing::HttpRequest& r) {
    // This test must come first, since stoi would throw on a body of y's. In the other bodies the
    // number starts at offset 10, after the status key and its colon, and stoi stops at the
    // closing brace.
    if (r.body.starts_with("y")) return HttpAnswer{200, ""};
    return HttpAnswer{std::stoi(r.body.substr(10)), ""};
  });
  ScopedEnv url(kCrashUrlVariable, server.base_url().c_str());
  ConsentOn consent;
  LibraryState state(AppConfig{}, std::nullopt);

  auto summary = upload_pending(state);
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary, (UploadSummary{.sent = 3, .kept = 2, .dropped = 3}));
  EXPECT_EQ(summary->text(), "UploadSummary { sent: 3, kept: 2, dropped: 3 }");
  std::vector<std::string> left;
  for (const auto& p : hook::pending_reports(pending)) left.push_back(p.filename().string());
  EXPECT_EQ(left, (std::vector<std::string>{"0000000004-1-3.json", "0000000005-1-4.json"}));
  EXPECT_TRUE(fs::exists(pending / ".json"));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 7u);  // the oversized one is never sent
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/v1/crash");
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
  EXPECT_EQ(requests[0].body, R"({"status":201})");
  // A finished pass has to release the flag, or each later pass on this state would be turned
  // away.
  EXPECT_FALSE(state.crash_upload_running.load());
}

TEST(CrashUpload, UnreachableServiceKeepsEverythingAndOnePassAtATime) {
  TempDir dir;
  ScopedEnv data("XDG_DATA_HOME", dir.path().c_str());
  fs::path pending = crash_dir() / "pending";
  fs::create_directories(pending);
  write_text(pending / "0000000001-1-0.json", "{}");
  write_text(pending / "0000000002-1-1.json", "{}");
  std::string base;
  {
    // The server lives only long enough to give an address, so the uploads then meet a port where
    // it no longer listens.
    HttpServer gone([](const auto&) { return HttpAnswer{}; });
    base = gone.base_url();
  }
  ScopedEnv url(kCrashUrlVariable, base.c_str());
  ConsentOn consent;
  LibraryState state(AppConfig{}, std::nullopt);
  EXPECT_EQ(upload_pending(state), (UploadSummary{.kept = 2}));
  EXPECT_EQ(hook::pending_reports(pending).size(), 2u);

  // Setting the flag by hand stands in for a pass under way. The second pass yields no summary at
  // all, unlike the opted-out pass below, which returns one full of zeros.
  state.crash_upload_running.store(true);
  EXPECT_FALSE(upload_pending(state));
}

TEST(CrashUpload, OptedOutPassSendsNothing) {
  TempDir dir;
  ScopedEnv data("XDG_DATA_HOME", dir.path().c_str());
  fs::create_directories(crash_dir() / "pending");
  write_text(crash_dir() / "pending" / "0000000001-1-0.json", "{}");
  HttpServer server([](const auto&) { return HttpAnswer{200, ""}; });
  ScopedEnv url(kCrashUrlVariable, server.base_url().c_str());
  LibraryState state(AppConfig{}, std::nullopt);
  EXPECT_EQ(upload_pending(state), UploadSummary{});
  EXPECT_TRUE(server.requests().empty());
}

TEST(CrashConsent, FailedSaveRestoresTheOldConsent) {
  TempDir dir;
  LibraryState saved(AppConfig{}, dir / "config.json");
  ASSERT_TRUE(set_consent(saved, true));
  EXPECT_TRUE(saved.config_snapshot().crash_reporting_opt_in);
  EXPECT_TRUE(saved.config_snapshot().crash_reporting_prompted);

  // Without a config path the save must fail, and both fields have to return to their old values,
  // not just the opt-in.
  LibraryState unsaved(AppConfig{}, std::nullopt);
  auto refused = set_consent(unsaved, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "failed to persist the crash-reporting preference: no app config path available to persist the app config");
  EXPECT_FALSE(unsaved.config_snapshot().crash_reporting_opt_in);
  EXPECT_FALSE(unsaved.config_snapshot().crash_reporting_prompted);
}

}  // namespace
}  // namespace vornelic::app::crash_reporting
