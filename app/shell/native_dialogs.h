#pragma once
// The desktop's own dialogs and file drops for a web view: the file chooser the
// page asks for, message and confirmation dialogs in place of the page's alert
// and confirm, and files dragged from other programs reported to the page.
#include <functional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/ipc.h"
#include "app/shell_dialogs.h"

namespace vornelic::app::shell {

// Shows the chooser, modal to parent; done receives the chosen paths (none when
// cancelled). Runs on the main thread.
void run_open_dialog(GtkWindow* parent, const dialogs::OpenOptions& options,
                     std::function<void(std::vector<std::string>)> done);

// alert and confirm of the view's pages become native dialogs modal to window;
// prompt and the leave-page question keep the web view's own.
void use_native_script_dialogs(WebKitWebView* view, GtkWindow* window);

// Files dragged in from other programs are taken by the shell and reported
// through emit: "vornelic://drag-enter" and "vornelic://drag-over" {position},
// "vornelic://drag-leave" null, "vornelic://drag-drop" {paths, position}.
// Drags that start inside the page stay the page's own.
using EmitToView = std::function<void(const char* event, Json payload)>;
void report_file_drops(WebKitWebView* view, EmitToView emit);

}  // namespace vornelic::app::shell
