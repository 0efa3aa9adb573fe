// The page's declared replies (frontend/src/lib/ipc/commands.ts) against what
// the bodies send: the bodies run through the dispatcher in the outcomes the
// page tells apart (a failed download, a lease held elsewhere, nothing found,
// the status rows), each reply is written into a TypeScript file as a value of
// its command's declared reply type, and the interface's own compiler checks
// that file. A reply of another shape, or with a key the type does not name,
// fails here instead of in front of a user.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/library/library.h"
#include "core/library/ml_job.h"
#include "tests/app/home_harness.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/http_server.h"

namespace vornelic::app {
namespace {

namespace fs = std::filesystem;
using vornelic::testing::HttpAnswer;
using vornelic::testing::HttpRequest;
using vornelic::testing::HttpServer;
using vornelic::testing::ScopedEnv;

#ifdef VORNELIC_FRONTEND_TREE
const fs::path kTree = VORNELIC_FRONTEND_TREE;
#else
const fs::path kTree;
#endif

struct Sample {
  std::string command;
  std::string outcome;
  Json reply;
};

struct ReplyHome : testing::HomeHarness {
  HttpServer server{[](const HttpRequest&) { return HttpAnswer{404, ""}; }};
  ScopedEnv data{"XDG_DATA_HOME", (dir / "data").c_str()};
  ScopedEnv cache{"XDG_CACHE_HOME", (dir / "cache").c_str()};
  ScopedEnv models{"VORNELIC_MODELS_URL", server.base_url().c_str()};
  // A digest for the text detector, so that its download is tried (and meets the 404).
  ScopedEnv detector{"VORNELIC_MODEL_TEXT_DETECTOR_SHA256", std::string(64, 'b').c_str()};
  std::shared_ptr<library::Library> lib;
  std::vector<Sample> samples;

  ReplyHome() {
    state.set_device(vornelic::testing::make_device(dir / "local").context);
    EXPECT_TRUE(call("library_create", R"({"path": null})").ok);
    lib = state.library();
  }
  // The reply, which must be a resolved one, kept as a sample.
  void sample(const std::string& command, const std::string& outcome, std::string_view args = "{}") {
    auto reply = call(command, args);
    ASSERT_TRUE(reply.ok) << command << " (" << outcome << "): " << reply.value.dump();
    samples.push_back({command, outcome, reply.value});
  }
  void hold_lease_elsewhere() {
    library::ml_job::LeaseRecord other;
    other.token = Uuid::new_v4();
    other.device_id = Uuid::new_v4();
    other.device_name = "the other laptop";
    other.acquired_ms = other.heartbeat_ms = lib->clock->now_ms();
    const auto lease = library::ml_job::lease_path(lib->root);
    fs::create_directories(lease.parent_path());
    vornelic::testing::write_text(lease, other.to_json());
  }
};

// The samples as typed constants; the outcome goes into a comment on the line,
// so that the compiler's message names it.
std::string typed_samples(const std::vector<Sample>& samples) {
  std::string out = "import type { CommandReply } from '" + (kTree / "src/lib/ipc/commands").string() + "';\n";
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto& s = samples[i];
    out += "export const s" + std::to_string(i) + ": CommandReply<'" + s.command + "'> = " + s.reply.dump() +
           ";  // " + s.command + ": " + s.outcome + "\n";
  }
  return out;
}

TEST(ReplyTypes, TheBodiesRepliesHaveThePagesDeclaredTypes) {
  if (kTree.empty()) GTEST_SKIP() << "a build without the desktop program has no web interface to check against";
  ASSERT_TRUE(fs::is_regular_file(kTree / "node_modules/typescript/bin/tsc")) << "the interface's packages are not installed";
  ReplyHome h;
  // The download whose failure is its reply.
  h.sample("ocr_models_download", "a 404", R"({"packs": ["latin"], "onEvent": "__CHANNEL__:3"})");
  // What the settings and the views read.
  for (const char* command : {"ocr_status", "tags_status", "people_pipeline_info", "subject_models_status",
                              "people_processing_status", "ml_lease_status", "library_status", "library_stats",
                              "map_storage_status", "thumb_storage_status", "performance_get",
                              "library_maintenance_status", "people_pending_count", "albums_list"}) {
    h.sample(command, "a new library");
  }
  const std::string unknown = R"({"id": ")" + Uuid::new_v4().to_string() + R"("})";
  for (const char* command : {"ocr_asset_texts", "library_asset_view", "people_get"}) {
    h.sample(command, "an id nobody has", unknown);
  }
  // The analysis runs on another device.
  h.hold_lease_elsewhere();
  h.sample("ml_lease_status", "the lease held elsewhere");
  h.sample("ocr_scan_run", "the lease held elsewhere", R"({"onEvent": "__CHANNEL__:4"})");
  for (const char* command : {"people_scan_run", "people_rescan", "people_rescan_full"}) {
    h.sample(command, "the lease held elsewhere");
  }

  const fs::path file = h.dir / "replies.ts";
  std::ofstream(file) << typed_samples(h.samples);
  const auto checked = vornelic::testing::run_program(
      {"node", (kTree / "node_modules/typescript/bin/tsc").string(), "--noEmit", "--strict", "--target", "es2022",
       "--module", "esnext", "--moduleResolution", "bundler", "--skipLibCheck", "--typeRoots",
       (kTree / "node_modules").string(), "--types", "svelte", file.string()});
  EXPECT_EQ(checked.status, 0) << checked.out << "\n" << typed_samples(h.samples);
}

}  // namespace
}  // namespace vornelic::app
