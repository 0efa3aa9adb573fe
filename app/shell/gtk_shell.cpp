/*
 * Builds the splash and main windows with their web views and carries calls from other threads to
 * GTK's main thread. build() fills the window table in Impl, run() then holds the main loop, and
 * exit() stores the code that run() returns. Methods that must report on a window wait through
 * on_main, while evaluation, image copying, presenting and exit go through post_main without a
 * result. Page requests arrive as script messages with a reply; events and channel messages go
 * back as JavaScript that each window's ViewPort evaluates. A destroyed window keeps its table
 * entry with null pointers, so lookups go through slot().
 */
#include "app/shell/gtk_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <future>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "app/assets.h"
#include "app/bridge_message.h"
#include "app/shell/file_schemes_gtk.h"
#include "app/shell/map_scheme_gtk.h"
#include "app/shell/main_thread.h"
#include "app/shell/media_files_gtk.h"
#include "app/shell/native_dialogs.h"
#include "app/shell/page_bridge.h"
#include "app/shell/web_process_recovery.h"
#include "app/version.h"
#include "core/observability/log.h"

namespace vornelic::app::shell {
namespace {

constexpr std::string_view kTarget = "vornelic_app_lib::shell";

// Runs f on the GTK main thread and waits for its result; at once when the
// caller is the main thread already.
template <typename F>
auto on_main(F f) -> decltype(f()) {
  // The thread that is iterating the default context owns it, so a call made from inside a GTK
  // callback runs f directly, without a job or a future.
  if (g_main_context_is_owner(g_main_context_default())) return f();
  using R = decltype(f());
  struct Job {
    F f;
    std::promise<R> done;
  };
  auto* job = new Job{std::move(f), {}};
  // Taken before the job is handed over: the job may run and be deleted before the invoke call
  // below returns, so it must not be touched after that.
  auto future = job->done.get_future();
  g_main_context_invoke_full(
      g_main_context_default(), G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        // A promise of void takes no value, so f's call and set_value have to be separate
        // statements here.
        if constexpr (std::is_void_v<R>) {
          j->f();
          j->done.set_value();
        } else {
          j->done.set_value(j->f());
        }
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<Job*>(data); });
  // The caller blocks until f has run, which is why callers may capture their own locals by
  // reference.
  return future.get();
}

// Builds the call as source text. The event name is dumped as JSON, so quotes in it arrive
// escaped: event saved with payload {"n":1} ends in emit("saved", {"n":1}). Invalid UTF-8 in the
// payload becomes the replacement character instead of throwing. A page that has not set up
// __VORNELIC__ yet skips the call, and the event is lost for it without an error.
std::string emit_script(std::string_view event, const Json& payload) {
  Json name(std::string{event});
  return fmt::format("window.__VORNELIC__ && window.__VORNELIC__.emit({}, {});", name.dump(),
                     payload.dump(-1, ' ', false, Json::error_handler_t::replace));
}

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};

}  // namespace

// One web view as the bodies see it. It holds the view weakly: a closed splash
// just stops receiving.
class ViewPort final : public WebViewPort {
 public:
  // GLib tracks a weak reference by its address, so view_ is initialised in place and the port
  // must not be copied or moved afterwards. set_self has to follow before the first evaluate.
  ViewPort(std::string label, WebKitWebView* view) : label_(std::move(label)) { g_weak_ref_init(&view_, view); }
  ~ViewPort() override { g_weak_ref_clear(&view_); }
  std::string_view label() const override { return label_; }

  // Success means only that the script was passed on. A view that is gone, or a page without the
  // bridge object, is not reported to the caller.
  Result<void, std::string> deliver(std::uint32_t channel_id, const Json& message) override {
    evaluate(fmt::format("window.__VORNELIC__ && window.__VORNELIC__.deliver({}, {});", channel_id,
                         message.dump(-1, ' ', false, Json::error_handler_t::replace)));
    return {};
  }

  // Queued on the main thread in call order, so messages keep their order.
  void evaluate(std::string script) {
    // The job holds the port strongly, so view_ still exists when the job runs, even if every
    // other owner has let go by then. Without set_self this pointer would be null and the job
    // would dereference it.
    auto self = std::static_pointer_cast<ViewPort>(shared_from_this_port());
    post_main([self, script = std::move(script)] {
      // A successful get returns a strong reference, which keeps the view alive during the call
      // and must be given back below. Null means the view has been finalised, and the script is
      // dropped.
      auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&self->view_));
      if (!view) return;
      webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
      g_object_unref(view);
    });
  }

  // Kept weak because a port that owned itself would never be freed.
  void set_self(std::weak_ptr<ViewPort> self) { self_ = std::move(self); }

 private:
  std::shared_ptr<WebViewPort> shared_from_this_port() { return self_.lock(); }
  std::string label_;
  GWeakRef view_;
  std::weak_ptr<ViewPort> self_;
};

// The window and view pointers are borrowed: GTK owns the toplevel and the window owns the view.
// on_destroy clears both, while the port stays behind and finds its view gone.
struct WindowSlot {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::shared_ptr<ViewPort> port;
};

struct GtkShell::Impl {
  ShellOptions options;
  Services* services = nullptr;
  WebKitWebContext* context = nullptr;
  std::map<std::string, WindowSlot, std::less<>> windows;
  int exit_code = 0;
  // Set once by exit(). It makes the first exit win and tells run() not to start a loop that was
  // already asked to end.
  bool quitting = false;

  // Returns null for an unknown label and for a window that was destroyed, so callers treat both
  // alike. The transparent comparator lets a string_view be looked up without building a string.
  WindowSlot* slot(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() || !it->second.window ? nullptr : &it->second;
  }
};

namespace {

// ---- IPC ----

struct PortRef {
  // Borrowed, with no reference taken. The struct itself belongs to the signal connection made in
  // build(), which deletes it.
  WebKitWebView* view;
};

// Desktop functions of the page that are not commands (the file dialog).
gboolean on_shell_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* ref = static_cast<PortRef*>(data);
  JSCContext* context = jsc_value_get_context(value);
  // The page is checked before anything in its message is read. TRUE tells WebKit that the message
  // has been handled.
  if (refuse_foreign_page(ref->view, reply, context)) return TRUE;
  // Starts out as a failure, so a value that is not a string reaches the same error reply as a
  // string that cannot be parsed.
  Result<bridge::ShellMessage, std::string> message = fail(std::string(bridge::kNotBridgeForm));
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    message = bridge::read_shell_message(text);
    g_free(text);
  }
  if (!message) {
    send_reply(reply, context, Reply{false, Json(message.error())});
    return TRUE;
  }
  if (message->function != "dialog.open") {
    send_reply(reply, context, Reply{false, Json("no such shell function: " + message->function)});
    return TRUE;
  }
  auto parsed = dialogs::parse_open_options(message->options);
  if (!parsed) {
    send_reply(reply, context, Reply{false, Json(parsed.error())});
    return TRUE;
  }
  // For a view outside a window GTK returns the topmost widget, possibly the view itself, hence
  // the type check. The dialog then simply has no parent.
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(ref->view));
  GtkWindow* parent = GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
  // The answer comes after this handler has returned, so the reply and its context each need a
  // reference of their own. The callback drops both once it has replied.
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  // The callback also runs when the user cancels, with an empty list, so the page's promise is
  // settled either way. The options are copied because parsed ends with this function.
  run_open_dialog(parent, *parsed, [reply, context, options = *parsed](std::vector<std::string> chosen) {
    send_reply(reply, context, Reply{true, dialogs::open_result(options, chosen)});
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
  return TRUE;
}

// ---- navigation: our origin only ----

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // A request for a new window is refused whatever its target. Returning TRUE says that the
  // decision has been made here.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view target = uri ? uri : "";
    // about:blank is let through besides our own pages. A missing address is tested as an empty
    // string.
    if (!assets::is_own_page(target) && target != "about:blank") {
      log::warn(kTarget, "navigation to another origin blocked", {{"uri", std::string(target)}});
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  // Permitted navigations and response decisions are left to WebKit's default handling.
  return FALSE;
}

// TRUE keeps GTK from destroying the window itself; closing it ends the main loop through exit()
// instead.
gboolean on_main_delete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkShell*>(data)->exit(0);
  return TRUE;
}

// The page or an automation session closing the main view (window.close(), a
// WebDriver session that ends) is the same as closing the window: without this
// the program would keep running with nothing on screen.
void on_main_view_close(WebKitWebView*, gpointer data) { static_cast<GtkShell*>(data)->exit(0); }

// The signal names only the widget, so the slot is found by comparing pointers. The entry is
// cleared rather than erased, so slot() reports the window as missing. A repeated signal for the
// same widget matches nothing.
void on_destroy(GtkWidget* widget, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  for (auto& [label, slot] : impl->windows) {
    if (slot.window == widget) {
      slot.window = nullptr;
      slot.view = nullptr;
    }
  }
}

// A session is given the existing main view instead of a new one. WebKit accepts only a view
// created as controlled by automation, which build() arranges for this view alone. Null when the
// main window is gone.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  auto* main = impl->slot("main");
  return main ? main->view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(kProductName).c_str());
  webkit_application_info_set_version(info, 2026, 12, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

}  // namespace

GtkShell::GtkShell(ShellOptions options) : impl_(std::make_unique<Impl>()) { impl_->options = std::move(options); }

GtkShell::~GtkShell() = default;

void GtkShell::build(Services& services) {
  impl_->services = &services;
  WebKitWebsiteDataManager* data = nullptr;
  // Both directories are needed for storage on disk. With only one of them set, the pages get the
  // ephemeral manager and keep nothing after the program ends.
  if (impl_->options.web_data_dir && impl_->options.web_cache_dir) {
    data = webkit_website_data_manager_new("base-data-directory", impl_->options.web_data_dir->c_str(),
                                           "base-cache-directory", impl_->options.web_cache_dir->c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  impl_->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  WebKitWebContext* ctx = impl_->context;
  // The schemes and the extension directory are set up before the loop below creates a view, since
  // the first page load already depends on them.
  register_page_scheme(ctx, impl_->options.content_security_policy);
  register_file_schemes(ctx, services.library);
  register_map_scheme(ctx, services.map);
  // The page's media elements play library files through our web process extension.
  if (auto dir = resource_dir()) serve_media_files(ctx, services.library, *dir);
  if (impl_->options.automation) {
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), impl_.get());
  }

  struct WindowPlan {
    const char* label;
    const char* page;
    int width, height;
  };
  for (const WindowPlan& plan : {WindowPlan{"splash", "vornelic://app/splash", 600, 400}, WindowPlan{"main", "vornelic://app/", 1280, 800}}) {
    bool is_main = std::string_view(plan.label) == "main";
    WebKitUserContentManager* content = new_bridged_content();

    // These properties can be given only at construction, so the view is made with g_object_new
    // and not changed later. Automation control is limited to the main view.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", content,
                                              "is-controlled-by-automation",
                                              is_main && impl_->options.automation ? TRUE : FALSE, nullptr));
    // The view holds its own reference to the content manager, so it lives on with the view.
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

    auto port = std::make_shared<ViewPort>(plan.label, view);
    // Must come before anything can send through the port, because evaluate relies on it to keep
    // the port alive.
    port->set_self(port);
    // The handler copies this pointer, so the services must outlive both views.
    Services* services = impl_->services;
    connect_commands(content, view, port,
                     [services](Invocation invocation) { return invoke_handler(*services, std::move(invocation)); });
    // Deleted by the closure's notify function when the handler is disconnected, which happens at
    // the latest when the content manager is finalised. The signal detail limits the handler to
    // messages posted under that name.
    auto* shell_ref = new PortRef{view};
    g_signal_connect_data(content, "script-message-with-reply-received::vornelicShell", G_CALLBACK(on_shell_message),
                          shell_ref, [](gpointer p, GClosure*) { delete static_cast<PortRef*>(p); }, GConnectFlags(0));
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    // The drop callback is stored with the view and should not prolong the port's life. Once the
    // port is gone, drop events go nowhere.
    std::weak_ptr<ViewPort> weak_port = port;
    report_file_drops(view, [weak_port](const char* event, Json payload) {
      if (auto p = weak_port.lock()) p->evaluate(emit_script(event, payload));
    });

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), std::string(kProductName).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), plan.width, plan.height);
    if (is_main) {
      GdkGeometry hints{};
      hints.min_width = 800;
      hints.min_height = 600;
      gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
      g_signal_connect(window, "delete-event", G_CALLBACK(on_main_delete), this);
      g_signal_connect(view, "close", G_CALLBACK(on_main_view_close), this);
    } else {
      gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
      gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
      gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
      gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
      GdkScreen* screen = gtk_widget_get_screen(window);
      // The visual has to be chosen before the window is realised. A screen without an RGBA visual
      // gives null and the window keeps its default one.
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, rgba);
      gtk_widget_set_app_paintable(window, TRUE);
      // Alpha 0 lets the window show through where the page paints nothing, and app-paintable
      // stops the theme from filling that area.
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(view, &clear);
    }
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), impl_.get());
    use_native_script_dialogs(view, GTK_WINDOW(window));
    recover_web_process(view, GTK_WINDOW(window), [this] { exit(0); });
    // The container takes over the view's floating reference, so destroying the window also
    // releases the view.
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_uri(view, plan.page);
    impl_->windows[plan.label] = WindowSlot{window, view, port};
    if (is_main) {
      // Only the view is marked visible. The window's own flag stays false until show_window, and
      // present_front reads that flag to choose between the two windows.
      gtk_widget_show(GTK_WIDGET(view));
      // Realised but not shown: the page runs and reports while hidden.
      gtk_widget_realize(window);
    } else {
      gtk_widget_show_all(window);
      gtk_window_present(GTK_WINDOW(window));
    }
  }
}

int GtkShell::run() {
  // An exit() that came before the loop would have had no loop to stop, so the flag is checked
  // here and the stored code is returned at once.
  if (!impl_->quitting) gtk_main();
  return impl_->exit_code;
}

bool GtkShell::has_window(std::string_view label) {
  return on_main([&] { return impl_->slot(label) != nullptr; });
}

Result<void, std::string> GtkShell::show_window(std::string_view label) {
  return on_main([&]() -> Result<void, std::string> {
    auto* s = impl_->slot(label);
    if (!s) return fail(fmt::format("no window labelled {}", label));
    gtk_widget_show_all(s->window);
    return {};
  });
}

Result<void, std::string> GtkShell::focus_window(std::string_view label) {
  return on_main([&]() -> Result<void, std::string> {
    auto* s = impl_->slot(label);
    if (!s) return fail(fmt::format("no window labelled {}", label));
    // Presenting also shows a window that is still hidden. The focus then moves to the view, so
    // that keys reach the page.
    gtk_window_present(GTK_WINDOW(s->window));
    gtk_widget_grab_focus(GTK_WIDGET(s->view));
    return {};
  });
}

Result<void, std::string> GtkShell::close_window(std::string_view label) {
  return on_main([&]() -> Result<void, std::string> {
    auto* s = impl_->slot(label);
    if (!s) return fail(fmt::format("no window labelled {}", label));
    // The destroy signal runs on_destroy before this returns, so a second close reports a missing
    // window. No delete-event is sent on this path, so closing main here does not call exit().
    gtk_widget_destroy(s->window);
    return {};
  });
}

Result<void, std::string> GtkShell::reload_window(std::string_view label) {
  return on_main([&]() -> Result<void, std::string> {
    auto* s = impl_->slot(label);
    if (!s) return fail(fmt::format("no window labelled {}", label));
    webkit_web_view_reload(s->view);
    return {};
  });
}

// The script is built once on the caller's thread and handed to every window that still exists.
// With none left the result is still success.
Result<void, std::string> GtkShell::emit(std::string_view event, const Json& payload) {
  std::string script = emit_script(event, payload);
  on_main([&] {
    for (auto& [label, slot] : impl_->windows)
      if (slot.window) slot.port->evaluate(script);
  });
  return {};
}

// Resources are looked for beside the running executable: a link to /opt/app/bin/tool gives
// /opt/app/bin. This reads no GTK state, so it runs on the calling thread. On failure build() goes
// on without the media extension.
Result<std::filesystem::path, std::string> GtkShell::resource_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return exe.parent_path();
}

Result<void, std::string> GtkShell::write_clipboard_text(const std::string& text) {
  on_main([&] {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
  });
  return {};
}

namespace {

// Answers "receiving on a closed channel" when dropped without having answered:
// the main loop may end with the job still queued.
class ClipboardReply {
 public:
  explicit ClipboardReply(ShellHost::ClipboardDone done) : done_(std::move(done)) {}
  // The source is emptied explicitly, because a moved-from std::function may still hold its
  // target. The closure is moved on its way into the queue, and a leftover copy would answer on
  // destruction.
  ClipboardReply(ClipboardReply&& other) noexcept : done_(std::exchange(other.done_, nullptr)) {}
  ClipboardReply(const ClipboardReply&) = delete;
  ClipboardReply& operator=(const ClipboardReply&) = delete;
  ClipboardReply& operator=(ClipboardReply&&) = delete;
  ~ClipboardReply() {
    if (done_) done_(fail(std::string("receiving on a closed channel")));
  }
  // Empties done_ before calling it, so the destructor does not answer again. May be called once
  // only: a second call would invoke an empty function and throw.
  void answer(Result<void, std::string> outcome) { std::exchange(done_, nullptr)(std::move(outcome)); }

 private:
  ShellHost::ClipboardDone done_;
};

}  // namespace

void GtkShell::write_clipboard_image(util::RgbaImage image, ClipboardDone done) {
  post_main([image = std::move(image), reply = ClipboardReply(std::move(done))]() mutable {
    // The pixbuf takes its sizes and row length as int, at 4 bytes per pixel. The widest row
    // allowed is therefore 536870911 pixels; an image 3 wide and 2 high has rows of 12 bytes and
    // 24 bytes in all.
    if (image.width == 0 || image.height == 0 || image.width > INT32_MAX / 4 || image.height > INT32_MAX) {
      reply.answer(fail(std::string("the image is too large for the clipboard")));
      return;
    }
    // The pixels are moved to the heap without a copy and freed by the GBytes when its last user
    // lets go. The pixbuf keeps the bytes, so they outlive this job for as long as the clipboard
    // needs them.
    auto* pixels = new std::vector<std::uint8_t>(std::move(image.pixels));
    GBytes* bytes = g_bytes_new_with_free_func(
        pixels->data(), pixels->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, pixels);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                  static_cast<int>(image.height), static_cast<int>(image.width) * 4);
    g_bytes_unref(bytes);
    // GTK offers the pixbuf in every image form it can encode, PNG first.
    gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), pixbuf);
    g_object_unref(pixbuf);
    reply.answer({});
  });
}

void GtkShell::present_front() {
  post_main([this] {
    auto* main = impl_->slot("main");
    // A visible main window comes first, then the splash. If the splash is gone while main is
    // still hidden, main is presented anyway, which shows it. With neither left nothing happens.
    auto* target = main && gtk_widget_get_visible(main->window) ? main : impl_->slot("splash");
    if (!target) target = main;
    if (target) gtk_window_present(GTK_WINDOW(target->window));
  });
}

void GtkShell::exit(int code) {
  post_main([this, code] {
    // The first call decides: exit(3) followed by exit(0) makes run() return 3.
    if (impl_->quitting) return;
    impl_->quitting = true;
    impl_->exit_code = code;
    gtk_main_quit();
  });
}

}  // namespace vornelic::app::shell
