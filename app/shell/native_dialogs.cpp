/*
 * Connects the web views to native GTK dialogs and to files dragged in from other programs.
 * Dialogs do not block: each one stores a job on the heap, returns to the main loop, and finishes
 * in its response handler. Drag signals are turned into enter, over, leave and drop events through
 * a DropState attached to the view, with leave held back briefly because a drop may follow it. The
 * handlers run on the main thread and share their state without locks.
 */
#include "app/shell/native_dialogs.h"

#include <memory>

#include "app/version.h"

namespace vornelic::app::shell {
namespace {

struct OpenDialogJob {
  // Holds the reference from the chooser's creation; the response handler releases it.
  GtkFileChooserNative* chooser;
  std::function<void(std::vector<std::string>)> done;
};

void on_open_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes ownership, so the job is freed when this handler returns.
  std::unique_ptr<OpenDialogJob> job(static_cast<OpenDialogJob*>(data));
  std::vector<std::string> chosen;
  // Any other response, such as cancel or closing the dialog, leaves the list empty, and done is
  // still called.
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* it = files; it; it = it->next) {
      // Only files the file system can open by path; a remote location of the
      // chooser has none.
      if (char* path = g_file_get_path(G_FILE(it->data))) {
        chosen.emplace_back(path);
        g_free(path);
      }
    }
    g_slist_free_full(files, g_object_unref);
  }
  // The callback runs last, when the chooser has already been released, so it can open another
  // dialog at once.
  auto done = std::move(job->done);
  g_object_unref(job->chooser);
  done(std::move(chosen));
}

// ---- script dialogs ----

struct ScriptDialogJob {
  WebKitScriptDialog* dialog;
  WebKitScriptDialogType type;
};

void on_script_response(GtkDialog* widget, gint response, gpointer data) {
  std::unique_ptr<ScriptDialogJob> job(static_cast<ScriptDialogJob*>(data));
  // Only a confirm dialog has an answer to set. Closing the window gives a response other than OK,
  // so the page receives false.
  if (job->type == WEBKIT_SCRIPT_DIALOG_CONFIRM)
    webkit_script_dialog_confirm_set_confirmed(job->dialog, response == GTK_RESPONSE_OK);
  gtk_widget_destroy(GTK_WIDGET(widget));
  // Closing lets the waiting page continue, so the answer has to be set before it. The reference
  // taken in on_script_dialog is dropped last.
  webkit_script_dialog_close(job->dialog);
  webkit_script_dialog_unref(job->dialog);
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto type = webkit_script_dialog_get_dialog_type(dialog);
  // FALSE leaves prompts and the question before leaving a page to WebKit's own dialogs.
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  auto* window = GTK_WINDOW(data);
  bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  // The page's text goes in as an argument to "%s", so a message such as "100% done" is not read
  // as a format.
  GtkWidget* native = gtk_message_dialog_new(window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                             confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                             webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(native), std::string(kProductName).c_str());
  gtk_dialog_set_default_response(GTK_DIALOG(native), GTK_RESPONSE_OK);
  // Answered later: WebKit keeps the page waiting until the dialog is closed.
  webkit_script_dialog_ref(dialog);
  auto* job = new ScriptDialogJob{dialog, type};
  g_signal_connect(native, "response", G_CALLBACK(on_script_response), job);
  gtk_widget_show_all(native);
  return TRUE;
}

// ---- file drops ----

struct DropState {
  EmitToView emit;
  // True from the enter event until a leave or drop has been reported.
  bool inside = false;
  // True between the drop and the arrival of its data; it marks that data as requested by us.
  bool dropping = false;
  // Zero when no leave is waiting.
  guint leave_source = 0;
  // Last known pointer position. The drop event is reported from here, since the data handler
  // ignores its own coordinates.
  int x = 0, y = 0;
};

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

// A drag of files from another program; a drag that began in one of our own
// widgets belongs to the page.
bool is_file_drag(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context)) return false;
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
  return false;
}

// Nests the point as the page receives it: 10 and 20 give {"position":{"x":10,"y":20}}.
Json position(int x, int y) {
  Json p = Json::object();
  p["x"] = x;
  p["y"] = y;
  Json out = Json::object();
  out["position"] = std::move(p);
  return out;
}

void cancel_leave(DropState* s) {
  if (s->leave_source) {
    g_source_remove(s->leave_source);
    // The id is cleared with the source, because GLib complains when a removed source is removed
    // again.
    s->leave_source = 0;
  }
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* s = static_cast<DropState*>(data);
  if (!is_file_drag(context)) return FALSE;
  // A pointer that returns within the waiting time cancels the leave. As inside is still true, the
  // page sees neither a leave nor a second enter.
  cancel_leave(s);
  s->x = x;
  s->y = y;
  // The first motion sends both enter and over; later ones send only over.
  if (!s->inside) {
    s->inside = true;
    s->emit("vornelic://drag-enter", position(x, y));
  }
  s->emit("vornelic://drag-over", position(x, y));
  // Tells the source program that a drop here would be accepted as a copy.
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

// The toolkit reports a leave just before a drop, so the page hears of it only
// when no drop follows.
void on_drag_leave(GtkWidget*, GdkDragContext* context, guint, gpointer data) {
  auto* s = static_cast<DropState*>(data);
  if (!s->inside || !is_file_drag(context)) return;
  cancel_leave(s);
  // The wait is 50 milliseconds. If the drop signal comes 1 millisecond after the leave,
  // on_drag_drop cancels the timer and the page hears only of the drop.
  s->leave_source = g_timeout_add(
      50,
      [](gpointer p) -> gboolean {
        auto* st = static_cast<DropState*>(p);
        // Returning G_SOURCE_REMOVE ends this source, so the id is cleared first and cancel_leave
        // will not try to remove it again.
        st->leave_source = 0;
        if (st->dropping) return G_SOURCE_REMOVE;
        st->inside = false;
        st->emit("vornelic://drag-leave", Json());
        return G_SOURCE_REMOVE;
      },
      s);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* s = static_cast<DropState*>(data);
  if (!is_file_drag(context)) return FALSE;
  cancel_leave(s);
  // Set before the data is requested, because on_drag_data_received ignores anything that arrives
  // without it.
  s->dropping = true;
  s->x = x;
  s->y = y;
  gtk_drag_get_data(widget, context, uri_list_atom(), time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                           guint time, gpointer user) {
  auto* s = static_cast<DropState*>(user);
  // Data that was not requested by on_drag_drop is left to WebKit's handler.
  if (!s->dropping) return;
  // Keeps WebKit's own handler from processing the same drop a second time.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  s->dropping = false;
  s->inside = false;
  std::vector<std::string> paths;
  // A negative length means that the transfer failed. The drop event is still sent, with an empty
  // list, so the page can end its drag state.
  if (gtk_selection_data_get_length(data) >= 0) {
    const auto* bytes = reinterpret_cast<const char*>(gtk_selection_data_get_data(data));
    paths = dialogs::paths_from_uri_list(std::string_view(bytes ? bytes : "", static_cast<std::size_t>(std::max(
                                                                                  0, gtk_selection_data_get_length(data)))));
  }
  Json payload = position(s->x, s->y);
  Json list = Json::array();
  for (auto& p : paths) list.push_back(std::move(p));
  payload["paths"] = std::move(list);
  s->emit("vornelic://drag-drop", std::move(payload));
  // The drag counts as successful only if at least one path was read. The third argument is FALSE
  // because the files are copied, so the source must not delete its own.
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
}

}  // namespace

void run_open_dialog(GtkWindow* parent, const dialogs::OpenOptions& options,
                     std::function<void(std::vector<std::string>)> done) {
  std::string title = options.title.value_or(dialogs::default_title(options));
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), parent, options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      nullptr, nullptr);
  auto* fc = GTK_FILE_CHOOSER(chooser);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(fc, options.multiple);
  gtk_file_chooser_set_local_only(fc, TRUE);
  if (!options.directory) {
    for (const auto& f : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, dialogs::extension_pattern(ext).c_str());
      gtk_file_chooser_add_filter(fc, filter);
    }
  }
  // An existing directory becomes the folder shown at the start. Any other path is set as the
  // file, which also covers a path whose type cannot be read.
  if (options.default_path && !options.default_path->empty()) {
    GFile* start = g_file_new_for_path(options.default_path->c_str());
    if (g_file_query_file_type(start, G_FILE_QUERY_INFO_NONE, nullptr) == G_FILE_TYPE_DIRECTORY)
      gtk_file_chooser_set_current_folder_file(fc, start, nullptr);
    else
      gtk_file_chooser_set_file(fc, start, nullptr);
    g_object_unref(start);
  }
  // Owned by the response handler from here on; done is not called before the user responds.
  auto* job = new OpenDialogJob{chooser, std::move(done)};
  g_signal_connect(chooser, "response", G_CALLBACK(on_open_response), job);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void use_native_script_dialogs(WebKitWebView* view, GtkWindow* window) {
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), window);
}

void report_file_drops(WebKitWebView* view, EmitToView emit) {
  auto* state = new DropState{std::move(emit)};
  // The state is tied to the view's lifetime. A waiting leave timer is removed before the state is
  // deleted, or it would fire with a dangling pointer.
  g_object_set_data_full(G_OBJECT(view), "vornelic-drop-state", state, [](gpointer p) {
    auto* s = static_cast<DropState*>(p);
    cancel_leave(s);
    delete s;
  });
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), state);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), state);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), state);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), state);
}

}  // namespace vornelic::app::shell
