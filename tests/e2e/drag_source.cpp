// A stand-in for a file manager: a small window at the screen's corner whose
// drag offers the files named on the command line as a text/uri-list. With
// --result=<file> first, it writes how each drag ended there: "dropped" when
// a window took the drop, "failed" when none did (a drag the window system
// lost never starts, and writes nothing).
#include <gtk/gtk.h>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string> g_uris;
std::string g_result;
bool g_failed = false;

gboolean on_drag_failed(GtkWidget*, GdkDragContext*, GtkDragResult, gpointer) {
  g_failed = true;
  return FALSE;  // the usual slide back
}

void on_drag_begin(GtkWidget*, GdkDragContext*, gpointer) { g_failed = false; }

void on_drag_end(GtkWidget*, GdkDragContext*, gpointer) {
  if (!g_result.empty()) std::ofstream(g_result, std::ios::trunc) << (g_failed ? "failed" : "dropped");
}

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  std::vector<gchar*> list;
  for (auto& u : g_uris) list.push_back(u.data());
  list.push_back(nullptr);
  gtk_selection_data_set_uris(data, list.data());
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  int first = 1;
  if (argc > 1 && std::string_view(argv[1]).starts_with("--result=")) {
    g_result = std::string_view(argv[1]).substr(9);
    first = 2;
  }
  for (int i = first; i < argc; ++i) {
    gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
    if (uri) g_uris.emplace_back(uri);
    g_free(uri);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "E2E drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("files"));
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
  g_signal_connect(box, "drag-begin", G_CALLBACK(on_drag_begin), nullptr);
  g_signal_connect(box, "drag-failed", G_CALLBACK(on_drag_failed), nullptr);
  g_signal_connect(box, "drag-end", G_CALLBACK(on_drag_end), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_timeout_add_seconds(120, [](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
