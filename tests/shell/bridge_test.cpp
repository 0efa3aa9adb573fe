// The page's bridge in a real web view with the program's web process
// extension: replies of the command handler reach the page's invoke() as the
// page must see them; bytes as a Uint8Array of exactly those bytes, taken
// once, and only by a page of our own origin.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/assets.h"
#include "app/shell/page_bridge.h"
#include "tests/support/own_display.h"

namespace vornelic::testing {
namespace {

using app::Invocation;
using app::Json;
using app::Reply;

// Byte i of a reply of the test command "bytes".
std::uint8_t pattern(std::size_t i) { return static_cast<std::uint8_t>((i * 31 + i / 251) & 0xff); }

// The commands of the page under test; replies come from another thread, as
// the dispatcher's tasks send them.
bool dispatch(Invocation call) {
  std::optional<Reply> reply;
  if (call.command == "bytes") {
    const auto& args = std::get<Json>(call.payload);
    std::vector<std::uint8_t> bytes(args.at("n").get<std::size_t>());
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = pattern(i);
    reply = Reply{true, Json::binary(std::move(bytes))};
  } else if (call.command == "value") {
    reply = Reply{true, Json{{"width", 3}, {"list", {1, 2}}}};
  } else if (call.command == "refuse") {
    reply = Reply{false, Json("asset x not found")};
  } else {
    return false;
  }
  std::thread([respond = call.respond, r = std::move(*reply)]() mutable { respond(std::move(r)); }).detach();
  return true;
}

// What the page's invoke() settled with, described by the page.
constexpr const char* kDescribe = R"JS(
  const describe = (r) => {
    const out = {type: Object.prototype.toString.call(r)};
    if (r instanceof Uint8Array) {
      out.length = r.length;
      let h = 0;
      for (let i = 0; i < r.length; i++) h = (h * 33 + r[i]) >>> 0;
      out.hash = h;
    } else {
      // A typed array sent as a script-message reply arrives as an object with a key per byte.
      const text = JSON.stringify(r);
      if (text !== undefined && text.length > 200) out.keys = Object.keys(r).length;
      else out.value = r;
    }
    return out;
  };
  return window.__VORNELIC__.invoke(cmd, args).then((r) => JSON.stringify({ok: true, reply: describe(r)}),
                                                     (e) => JSON.stringify({ok: false, error: String(e)}));
)JS";

std::uint32_t hash_of(std::size_t n) {
  std::uint32_t h = 0;
  for (std::size_t i = 0; i < n; ++i) h = h * 33 + pattern(i);
  return h;
}

class PageBridge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    display_ = OwnDisplay::ensure(error);
    ASSERT_TRUE(display_) << error;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  static void TearDownTestSuite() { display_.reset(); }

  void SetUp() override {
    context_ = webkit_web_context_new_ephemeral();
    webkit_web_context_set_web_extensions_directory(context_, VORNELIC_WEBEXT_DIR);
    app::shell::register_page_scheme(context_, "default-src 'self'; script-src 'self' 'unsafe-inline'; connect-src 'self'");
    WebKitUserContentManager* content = app::shell::new_bridged_content();
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         content, nullptr));
    app::shell::connect_commands(content, view_, nullptr, dispatch);
    g_object_unref(content);
    window_ = gtk_offscreen_window_new();
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    ASSERT_TRUE(load("vornelic://app/bridge-test"));
  }

  // A page at `uri`, loaded.
  bool load(const char* uri) {
    bool loaded = false;
    gulong handler = g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
                                        if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                                      }),
                                      &loaded);
    webkit_web_view_load_html(view_, "<!doctype html><title>bridge</title>", uri);
    bool ok = spin([&] { return loaded; });
    g_signal_handler_disconnect(view_, handler);
    return ok;
  }

  void TearDown() override {
    if (window_) gtk_widget_destroy(window_);
    if (context_) g_object_unref(context_);
  }

  // Runs the main loop until `done` (bounded: a hang fails instead of waiting forever).
  template <typename F>
  static bool spin(F done) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

  // An async function body run in the page with the string `argsText`; its
  // answer is the JSON text it returns.
  nlohmann::json run(const std::string& body, const nlohmann::json& args) {
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "argsText", "s", args.dump().c_str());
    struct Outcome {
      bool done = false;
      std::string text;
    } outcome;
    webkit_web_view_call_async_javascript_function(
        view_, ("const args = JSON.parse(argsText);" + body).c_str(), -1, g_variant_dict_end(&dict), nullptr, nullptr,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<Outcome*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value) {
            char* text = jsc_value_to_string(value);
            out->text = text;
            g_free(text);
            g_object_unref(value);
          } else {
            out->text = nlohmann::json{{"ok", false}, {"error", error ? error->message : "no result"}}.dump();
            g_clear_error(&error);
          }
          out->done = true;
        },
        &outcome);
    if (!spin([&] { return outcome.done; })) return {{"ok", false}, {"error", "the page never answered"}};
    return nlohmann::json::parse(outcome.text);
  }

  // invoke(cmd, args) in the page: {ok, reply} or {ok: false, error}.
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args) {
    return run("const cmd = " + nlohmann::json(cmd).dump() + ";" + kDescribe, args);
  }

  static inline std::unique_ptr<OwnDisplay> display_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
};

TEST_F(PageBridge, BinaryRepliesReachThePageAsTheirBytes) {
  // A stored subject mask's reply, a small one, one byte and none.
  for (std::size_t n : {std::size_t{8 + 1024 * 1024}, std::size_t{8 + 3 * 2 * 4}, std::size_t{1}, std::size_t{0}}) {
    SCOPED_TRACE(n);
    auto out = call("bytes", {{"n", n}});
    ASSERT_EQ(out["ok"], true) << out;
    EXPECT_EQ(out["reply"]["type"], "[object Uint8Array]") << out;
    EXPECT_EQ(out["reply"]["length"], n) << out;
    EXPECT_EQ(out["reply"]["hash"], hash_of(n)) << out;
  }
  EXPECT_EQ(app::shell::reply_bytes_waiting(), 0u) << "fetched bytes are freed";
}

TEST_F(PageBridge, JsonRepliesAndErrorsAreUnchanged) {
  struct Case {
    const char* cmd;
    nlohmann::json want;
  };
  const Case cases[] = {
      {"value", {{"ok", true}, {"reply", {{"type", "[object Object]"}, {"value", {{"width", 3}, {"list", {1, 2}}}}}}}},
      {"refuse", {{"ok", false}, {"error", "asset x not found"}}},
      {"no_such", {{"ok", false}, {"error", "Command no_such not found"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.cmd, nlohmann::json::object()), c.want) << c.cmd;
}

// The bytes of a reply are there for one take: taking the same token again,
// or a guessed one, finds nothing.
TEST_F(PageBridge, ReplyBytesAreTakenOnce) {
  auto out = run(R"JS(
    let token = null;
    const parse = JSON.parse;
    JSON.parse = function (text, ...rest) {
      const v = parse.call(this, text, ...rest);
      if (v && typeof v.bytes === 'string') token = v.bytes;
      return v;
    };
    const bytes = await window.__VORNELIC__.invoke('bytes', {n: 100}).finally(() => { JSON.parse = parse; });
    const take = (t) => new Promise((resolve) => window.__vornelicReplyBytes(t, () => resolve('taken'), (why) => resolve(why)));
    return JSON.stringify({length: bytes.length, again: await take(token),
                           guessed: await take('0123456789abcdef0123456789abcdef')});
  )JS", nlohmann::json::object());
  EXPECT_EQ(out, (nlohmann::json{{"length", 100}, {"again", "they are no longer there"}, {"guessed", "they are no longer there"}}));
}

// Pages of another origin get no way to the bytes; ours cannot lose theirs.
TEST_F(PageBridge, OnlyOurPagesCanTakeBytes) {
  const std::string probe = R"JS(
    const before = typeof window.__vornelicReplyBytes;
    try { window.__vornelicReplyBytes = null; } catch (e) {}
    try { delete window.__vornelicReplyBytes; } catch (e) {}
    return JSON.stringify([before, typeof window.__vornelicReplyBytes]);
  )JS";
  EXPECT_EQ(run(probe, nlohmann::json::object()), nlohmann::json::array({"function", "function"}));
  for (const char* uri : {"https://example.com/", "vornelic://app.example.com/", "about:blank"}) {
    ASSERT_TRUE(load(uri)) << uri;
    EXPECT_EQ(run(probe, nlohmann::json::object())[0], "undefined") << uri;
  }
}

}  // namespace
}  // namespace vornelic::testing
