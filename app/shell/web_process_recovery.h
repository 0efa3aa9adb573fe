#pragma once
// A web view whose web process died comes back instead of freezing on its last
// frame. The library and every other piece of core state live in this process,
// so the page only needs loading again. A process that dies again soon after
// would crash in a loop: then the user chooses between reloading and quitting.
#include <functional>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace vornelic::app::shell {

// Watches `view` (shown in `window`) for the end of its web process; `quit` is
// called when the user chooses Quit. Runs on the main thread.
void recover_web_process(WebKitWebView* view, GtkWindow* window, std::function<void()> quit);

}  // namespace vornelic::app::shell
