// The asset source element on its own: opened through an opener that answers
// later on the main loop (as the web process's does), it streams the file,
// seeks, feeds a decoder, and reports refusals as errors.
#include <fcntl.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "webext/asset_src.h"

namespace vornelic::testing {
namespace {

namespace fs = std::filesystem;

// What the opener does with `asset://localhost/<path>`: open the path, or
// refuse with this status.
int g_refusal = 0;

// Carries one request from the opener call to the main loop. It owns a reference to the element
// and is deleted by the callback.
struct Answer {
  GstElement* element;
  guint64 request;
  std::string path;
};

void test_opener(GstElement* element, guint64 request, const char* uri) {
  std::string_view prefix = "asset://localhost/";
  std::string path = std::string_view(uri).starts_with(prefix) ? std::string(uri + prefix.size()) : "";
  // The reference keeps the element alive until the answer is delivered, even if the pipeline is
  // taken down first.
  auto* answer = new Answer{GST_ELEMENT(gst_object_ref(element)), request, "/" + path};
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* a = static_cast<Answer*>(p);
        int fd = g_refusal ? -1 : ::open(a->path.c_str(), O_RDONLY | O_CLOEXEC);
        guint64 size = fd >= 0 && fs::exists(a->path) ? fs::file_size(a->path) : 0;
        // The descriptor is handed over here, so this callback does not close it. A file that
        // cannot be opened without a set refusal is answered with 404.
        webext::asset_src_opened(a->element, a->request, fd, size, g_refusal ? g_refusal : 404);
        gst_object_unref(a->element);
        delete a;
        // Runs once only; a second run would use the deleted answer.
        return G_SOURCE_REMOVE;
      },
      answer);
}

class AssetSrcTest : public ::testing::Test {
 protected:
  // Registered once for the suite and before any launch, since the pipeline descriptions refer to
  // the element by name.
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    ASSERT_TRUE(webext::register_asset_src(test_opener));
  }
  // The refusal is a global, so a status left by one test would otherwise reach the next.
  void SetUp() override { g_refusal = 0; }
  // An element must be in the NULL state before its last reference goes. Tests that call this
  // between rounds clear pipeline_ themselves, or the framework's own call would release it again.
  void TearDown() override {
    if (pipeline_) {
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      gst_object_unref(pipeline_);
    }
  }

  std::string uri_of(const fs::path& path) { return "asset://localhost" + path.string(); }

  void launch(const std::string& description) {
    GError* error = nullptr;
    pipeline_ = gst_parse_launch(description.c_str(), &error);
    ASSERT_TRUE(pipeline_) << (error ? error->message : "no pipeline");
    sink_ = gst_bin_get_by_name(GST_BIN(pipeline_), "out");
    gst_object_unref(sink_);  // the pipeline keeps it
  }

  // Runs the main loop until the next sample, an error or end of stream; the
  // opener's answers arrive on that loop.
  GstSample* next_sample(std::string* error_text = nullptr) {
    GstBus* bus = gst_element_get_bus(pipeline_);
    GstSample* sample = nullptr;
    // Each turn waits up to a millisecond for a sample, so a pipeline that stays silent gives up
    // after about 20 seconds.
    for (int turn = 0; turn < 20000 && !sample; ++turn) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      // Errors and end of stream both yield null; only the error text tells them apart. Other
      // messages are dropped by the filter.
      if (GstMessage* m = gst_bus_pop_filtered(bus, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_EOS))) {
        if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR && error_text) {
          GError* e = nullptr;
          gst_message_parse_error(m, &e, nullptr);
          *error_text = e ? e->message : "error";
          g_clear_error(&e);
        }
        gst_message_unref(m);
        break;
      }
      sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), GST_MSECOND);
    }
    gst_object_unref(bus);
    // The caller owns the sample and has to release it.
    return sample;
  }

  GstElement* pipeline_ = nullptr;
  GstElement* sink_ = nullptr;
};

std::string bytes_of(GstSample* sample) {
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_READ);
  std::string out(reinterpret_cast<const char*>(map.data), map.size);
  gst_buffer_unmap(buffer, &map);
  return out;
}

TEST_F(AssetSrcTest, AssetUrisMakeOurElement) {
  // The element is only created, not started, so the opener is not called and the file need not
  // exist.
  GstElement* element = gst_element_make_from_uri(GST_URI_SRC, "asset://localhost/%2Ftmp%2Fa.mp4", nullptr, nullptr);
  ASSERT_TRUE(element);
  GstElementFactory* factory = gst_element_get_factory(element);
  EXPECT_STREQ(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "vornelicassetsrc");
  gst_object_unref(element);
}

TEST_F(AssetSrcTest, StreamsTheWholeFileAndSeeksByOffset) {
  TempDir dir;
  std::string content;
  // The alphabet repeats every 26 bytes and shifts at each 4096, so a misplaced block shows up as
  // a difference. 200000 bytes take three full 64 KiB blocks and a short one of 3392.
  for (int i = 0; i < 200000; ++i) content.push_back(static_cast<char>('a' + i % 26 + (i / 4096) % 3));
  write_text(dir / "data.bin", content);
  launch("vornelicassetsrc uri=" + uri_of(dir / "data.bin") + " ! appsink name=out sync=false");
  gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  std::string read;
  while (GstSample* sample = next_sample()) {
    read += bytes_of(sample);
    gst_sample_unref(sample);
  }
  EXPECT_EQ(read.size(), content.size());
  // A plain truth check keeps a failure from printing both 200000-byte strings.
  EXPECT_TRUE(read == content);

  // Back into the middle: the next bytes come from there.
  constexpr gint64 kOffset = 123457;
  // The offset lies inside a block, not on a border. The flush clears the end of stream reached
  // above, so data can flow again.
  ASSERT_TRUE(gst_element_seek_simple(pipeline_, GST_FORMAT_BYTES, GstSeekFlags(GST_SEEK_FLAG_FLUSH), kOffset));
  GstSample* after = next_sample();
  ASSERT_TRUE(after);
  std::string bytes = bytes_of(after);
  EXPECT_EQ(GST_BUFFER_OFFSET(gst_sample_get_buffer(after)), static_cast<guint64>(kOffset));
  // Only as many bytes as this one buffer holds are compared.
  EXPECT_TRUE(bytes == content.substr(kOffset, bytes.size()));
  gst_sample_unref(after);
}

// VP8 in WebM; H.264 in MP4 with its index at the end, reached by seeking.
TEST_F(AssetSrcTest, FeedsADecoderThroughTypeFinding) {
  struct Clip {
    const char* name;
    std::vector<std::string> codec;
  };
  for (const Clip& clip : {Clip{"clip.webm", {"-c:v", "libvpx"}}, Clip{"clip.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p"}}}) {
    SCOPED_TRACE(clip.name);
    TempDir dir;
    std::vector<std::string> args{"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "1"};
    args.insert(args.end(), clip.codec.begin(), clip.codec.end());
    args.push_back((dir / clip.name).string());
    run_capture(args);
    // uridecodebin picks its source by the URI's protocol, so this also goes through the
    // registration. Converting to RGB makes the sink wait for a decoded frame.
    launch("uridecodebin uri=" + uri_of(dir / clip.name) +
           " ! videoconvert ! video/x-raw,format=RGB ! appsink name=out sync=false");
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    std::string error;
    GstSample* frame = next_sample(&error);
    ASSERT_TRUE(frame) << error;
    GstStructure* caps = gst_caps_get_structure(gst_sample_get_caps(frame), 0);
    int width = 0, height = 0;
    gst_structure_get_int(caps, "width", &width);
    gst_structure_get_int(caps, "height", &height);
    EXPECT_EQ(width, 64);
    EXPECT_EQ(height, 48);
    gst_sample_unref(frame);
    // Each clip needs a pipeline of its own, taken down before its temporary folder disappears.
    TearDown();
    pipeline_ = nullptr;
  }
}

TEST_F(AssetSrcTest, RefusalsAreErrors) {
  for (int status : {403, 404}) {
    SCOPED_TRACE(status);
    // Set before the start, because the opener's callback reads it when it answers. The path is
    // then not opened at all.
    g_refusal = status;
    launch("vornelicassetsrc uri=asset://localhost/nothing ! appsink name=out sync=false");
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    std::string error;
    GstSample* sample = next_sample(&error);
    EXPECT_FALSE(sample);
    EXPECT_FALSE(error.empty());
    if (sample) gst_sample_unref(sample);
    TearDown();
    pipeline_ = nullptr;
  }
}

}  // namespace
}  // namespace vornelic::testing
