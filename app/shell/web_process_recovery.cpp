#include "app/shell/web_process_recovery.h"

#include <chrono>
#include <optional>
#include <string>

#include "app/version.h"
#include "core/observability/log.h"

namespace vornelic::app::shell {
namespace {

constexpr std::string_view kTarget = "vornelic_app_lib::shell";
// A second end this soon after a reload means reloading alone will not help:
// the page crashes while it starts (a driver fault, a page bug).
constexpr std::chrono::seconds kCrashLoop{30};
constexpr const char* kDialogTitle = "Vornelic stopped responding";
enum Response { kReload = 1, kQuit = 2 };

struct Recovery {
  GtkWindow* window;
  std::function<void()> quit;
  std::optional<std::chrono::steady_clock::time_point> last_end;
  GtkWidget* dialog = nullptr;
  bool reloading = false;  // the next finished load is the page coming back
};

const char* reason_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded the memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "terminated";
  }
  return "ended";
}

void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* recovery = static_cast<Recovery*>(data);
  auto* view = WEBKIT_WEB_VIEW(g_object_get_data(G_OBJECT(dialog), "view"));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  recovery->dialog = nullptr;
  if (response == kReload) {
    log::info(kTarget, "web page reloaded at the user's choice");
    // The clock starts again: the user asked for this reload.
    recovery->last_end.reset();
    recovery->reloading = true;
    webkit_web_view_reload(view);
  } else {
    // Quit, or the dialog closed by the window manager: nothing on screen works.
    recovery->quit();
  }
}

void ask(Recovery* recovery, WebKitWebView* view) {
  if (recovery->dialog) return;
  GtkWidget* dialog = gtk_message_dialog_new(recovery->window, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_NONE, "%s", "The window's content stopped working twice.");
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(dialog), "%s",
      "Your library is safe. Reload to try again, or quit and start the program later.");
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Quit", kQuit, "_Reload", kReload, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), kReload);
  gtk_window_set_title(GTK_WINDOW(dialog), kDialogTitle);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  g_object_set_data(G_OBJECT(dialog), "view", view);
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), recovery);
  recovery->dialog = dialog;
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* recovery = static_cast<Recovery*>(data);
  // We never end a web process ourselves; one ended through the API is a
  // view on its way out.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const auto now = std::chrono::steady_clock::now();
  const bool looping = recovery->last_end && now - *recovery->last_end < kCrashLoop;
  recovery->last_end = now;
  const char* uri = webkit_web_view_get_uri(view);
  log::warn(kTarget, "web process ended", {{"reason", reason_text(reason)}, {"uri", uri ? uri : ""},
                                           {"again_soon", looping ? "true" : "false"}});
  if (looping) {
    ask(recovery, view);
    return;
  }
  recovery->reloading = true;
  webkit_web_view_reload(view);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* recovery = static_cast<Recovery*>(data);
  if (event != WEBKIT_LOAD_FINISHED || !recovery->reloading) return;
  recovery->reloading = false;
  const char* uri = webkit_web_view_get_uri(view);
  log::info(kTarget, "web page loaded again after its process ended", {{"uri", uri ? uri : ""}});
}

}  // namespace

void recover_web_process(WebKitWebView* view, GtkWindow* window, std::function<void()> quit) {
  auto* recovery = new Recovery{window, std::move(quit), std::nullopt};
  g_signal_connect_data(view, "web-process-terminated", G_CALLBACK(on_terminated), recovery,
                        [](gpointer p, GClosure*) { delete static_cast<Recovery*>(p); }, GConnectFlags(0));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), recovery);
}

}  // namespace vornelic::app::shell
