// The five download commands against a local model server: every failure
// (a cancel, a 404, a wrong digest, a models folder that cannot be made) ends
// each of them alike, with {code, file, message}
// in the command's form: ocr_models_download replies with it, the others
// reject with it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/dispatcher.h"
#include "tests/app/fake_shell.h"
#include "tests/support/digest.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"

namespace vornelic::app {
namespace {

namespace fs = std::filesystem;
using vornelic::testing::HttpAnswer;
using vornelic::testing::HttpRequest;
using vornelic::testing::HttpServer;
using vornelic::testing::ScopedEnv;
using vornelic::testing::TempDir;

// A command and the first file of its set, which is the one that fails.
struct Command {
  std::string name;
  std::string args;  // besides onEvent
  std::string cancel_kind;
  std::string file;
  std::string path;      // under the models server
  std::string variable;  // of the file's digest and size overrides
  bool resolves_failure = false;
};

const Command kCommands[] = {
    {"people_models_download", "", "model_download", "scrfd_10g_bnkps.onnx", "/face/auraface-v1/scrfd_10g_bnkps.onnx",
     "VORNELIC_MODEL_FACE_DETECTOR"},
    {"ocr_models_download", R"("packs": ["latin"], )", "model_download", "ch_PP-OCRv5_det_mobile.onnx",
     "/ocr/pp-ocrv5-rapidocr-3.9.2/det/ch_PP-OCRv5_det_mobile.onnx", "VORNELIC_MODEL_TEXT_DETECTOR", true},
    {"tags_models_download", "", "model_download", "clip-vit-b-32-visual-int8.onnx",
     "/tag/clip-vit-b-32-openai-int8/clip-vit-b-32-visual-int8.onnx", "VORNELIC_MODEL_SCENE"},
    {"subject_models_download", "", "model_download", "BiRefNet-general-bb_swin_v1_tiny-epoch_232.onnx",
     "/segment/birefnet-general-swin-v1-tiny/BiRefNet-general-bb_swin_v1_tiny-epoch_232.onnx",
     "VORNELIC_MODEL_SUBJECT"},
    {"map_pack_download", "", "map_pack_download", "world-basemap.sqlite",
     "/map/world-basemap-2026.10/world-basemap.sqlite", "VORNELIC_MAP_PACK"},
};

enum class Failure { cancelled, not_found, checksum, disk };

const std::string kBody(50'000, 'm');

struct DownloadHarness {
  Failure failure;
  HttpServer server{[this](const HttpRequest&) {
    if (failure == Failure::not_found) return HttpAnswer{404, ""};
    HttpAnswer a{200, kBody, "application/octet-stream"};
    if (failure == Failure::cancelled) {
      a.announced_length = kBody.size();
      a.stream = [](const vornelic::testing::BodyWriter& write) {
        if (!write(std::string_view(kBody).substr(0, 1000))) return;
        while (write("")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      };
    }
    return a;
  }};
  TempDir dir;
  ScopedEnv home{"HOME", dir.path().c_str()};
  ScopedEnv cache_home{"XDG_CACHE_HOME", (dir.path() / "cache").c_str()};
  ScopedEnv data_home{"XDG_DATA_HOME", (dir.path() / "data").c_str()};
  ScopedEnv models{"VORNELIC_MODELS_URL", server.base_url().c_str()};
  // Before the map's state, which takes its pack's digest at its start.
  std::vector<std::unique_ptr<ScopedEnv>> digests = overrides(failure);
  LibraryState state{AppConfig{}, dir / "config/config.json"};
  BootState boot;
  VideoProxyBuilds video;
  MapState map = MapState::create(kDefaultTileBaseUrl);
  testing::FakeShell shell;
  std::shared_ptr<testing::FakeView> view = std::make_shared<testing::FakeView>();
  Services services{state, boot, video, map, shell};

  static std::vector<std::unique_ptr<ScopedEnv>> overrides(Failure f) {
    std::vector<std::unique_ptr<ScopedEnv>> out;
    const std::string digest = f == Failure::checksum ? std::string(64, 'a') : vornelic::testing::sha256_hex(kBody);
    for (const auto& c : kCommands) {
      out.push_back(std::make_unique<ScopedEnv>((c.variable + "_SHA256").c_str(), digest.c_str()));
      out.push_back(std::make_unique<ScopedEnv>((c.variable + "_SIZE").c_str(), std::to_string(kBody.size()).c_str()));
    }
    return out;
  }

  explicit DownloadHarness(Failure f) : failure(f) {
    // The data folder's "vornelic" is a file: no models folder can be made in it.
    if (f == Failure::disk) vornelic::testing::write_text(dir / "data" / "vornelic", "in the way");
  }

  std::future<Reply> start(const Command& c) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    Invocation inv{c.name, Payload(Json::parse("{" + c.args + R"("onEvent": "__CHANNEL__:7"})")), view,
                   [promise](Reply r) { promise->set_value(std::move(r)); }};
    EXPECT_TRUE(invoke_handler(services, std::move(inv)));
    return future;
  }
  Reply call(std::string name, std::string_view json_text) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    Invocation inv{std::move(name), Payload(Json::parse(json_text)), view,
                   [promise](Reply r) { promise->set_value(std::move(r)); }};
    EXPECT_TRUE(invoke_handler(services, std::move(inv)));
    return future.get();
  }
  std::vector<std::string> event_types() {
    std::vector<std::string> out;
    for (const auto& [channel, message] : view->copy()) out.push_back(message.value("type", ""));
    return out;
  }
};

TEST(DownloadCommands, EveryFailureEndsEveryCommandAlike) {
  struct Case {
    Failure failure;
    std::string code;
    std::string message_start;  // the file's URL goes first in a 404's
    bool failed_event;
  };
  const Case cases[] = {
      {Failure::cancelled, "cancelled", "the download was cancelled", false},
      {Failure::not_found, "network", " responded 404 Not Found", true},
      {Failure::checksum, "checksum", "the downloaded file does not match the expected checksum (expected aaaa", true},
      {Failure::disk, "disk", "could not create the models directory: ", true},
  };
  for (const auto& k : cases) {
    for (const auto& c : kCommands) {
      SCOPED_TRACE(c.name + " / " + k.code + " / " + k.message_start);
      DownloadHarness h(k.failure);
      auto running = h.start(c);
      if (k.failure == Failure::cancelled) {
        // Cancelled once the transfer is under way, by the command's own kind.
        while (h.event_types().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(h.call("job_cancel", R"({"kind": ")" + c.cancel_kind + R"("})").ok);
      }
      ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
      const Reply reply = running.get();
      // The text recognition download replies with its failure; the others reject.
      EXPECT_EQ(reply.ok, c.resolves_failure) << reply.value.dump();
      ASSERT_TRUE(reply.value.is_object()) << reply.value.dump();
      EXPECT_EQ(reply.value.value("code", ""), k.code);
      const std::string message = reply.value.value("message", "");
      if (k.failure == Failure::not_found) {
        EXPECT_EQ(message, h.server.base_url() + c.path + k.message_start);
      } else {
        EXPECT_TRUE(message.starts_with(k.message_start)) << message;
      }
      EXPECT_EQ(reply.value.value("file", "?"), c.file);
      const auto types = h.event_types();
      EXPECT_EQ(std::count(types.begin(), types.end(), "failed"), k.failed_event ? 1 : 0);
      EXPECT_EQ(std::count(types.begin(), types.end(), "finished"), 0);
      // Nothing half-downloaded stays under the file's name or as a part.
      if (k.failure != Failure::disk) {
        for (const auto& entry : fs::recursive_directory_iterator(h.dir / "data")) {
          EXPECT_NE(entry.path().filename().string().find(c.file), 0u) << entry.path();
        }
      }
    }
  }
}

// The cancel cell is cleared when a download starts: a cancel asked for
// before it is not one of it.
TEST(DownloadCommands, AnEarlierCancelDoesNotStopTheNextDownload) {
  for (const auto& c : kCommands) {
    SCOPED_TRACE(c.name);
    DownloadHarness h(Failure::checksum);
    ASSERT_TRUE(h.call("job_cancel", R"({"kind": ")" + c.cancel_kind + R"("})").ok);
    const Reply reply = h.start(c).get();
    EXPECT_EQ(reply.value.value("code", ""), "checksum") << reply.value.dump();
  }
}

}  // namespace
}  // namespace vornelic::app
