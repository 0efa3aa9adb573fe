// The program's web process extension: lets the page's media elements play
// `asset:` URIs (each file is asked of the program, which confines it to the
// open library exactly as for the scheme and sends back the open descriptor),
// and hands our pages the bytes of binary replies (page_bytes).
#include <gio/gunixfdlist.h>
#include <gst/gst.h>
#include <webkit2/webkit-web-extension.h>

#include "app/media_protocol.h"
#include "webext/asset_src.h"
#include "webext/page_bytes.h"

namespace vornelic::webext {
namespace {

namespace protocol = app::media_protocol;

WebKitWebExtension* g_extension = nullptr;

struct OpenJob {
  GstElement* element;  // one reference
  guint64 request;
  gchar* uri;
};

void finish(OpenJob* job, int fd, guint64 size, int status) {
  asset_src_opened(job->element, job->request, fd, size, status);
  gst_object_unref(job->element);
  g_free(job->uri);
  delete job;
}

void on_reply(GObject*, GAsyncResult* result, gpointer data) {
  auto* job = static_cast<OpenJob*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_extension_send_message_to_context_finish(g_extension, result, &error);
  if (!reply) {
    g_warning("the program did not answer for a media file: %s", error ? error->message : "no reply");
    g_clear_error(&error);
    return finish(job, -1, 0, 500);
  }
  guint32 status = 500;
  guint64 size = 0;
  int fd = -1;
  GVariant* parameters = webkit_user_message_get_parameters(reply);
  if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::kOpenReplyType)))
    g_variant_get(parameters, protocol::kOpenReplyType, &status, &size);
  GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
  if (status == 200 && fds && g_unix_fd_list_get_length(fds) == 1) {
    fd = g_unix_fd_list_get(fds, 0, &error);  // a duplicate, ours to close
    g_clear_error(&error);
  }
  g_object_unref(reply);
  if (fd < 0 && status == 200) status = 500;
  finish(job, fd, size, static_cast<int>(status));
}

// Our start may run on the main loop's thread inside WebKit's own call: send
// from a fresh turn of the loop.
gboolean send_open(gpointer data) {
  auto* job = static_cast<OpenJob*>(data);
  WebKitUserMessage* message =
      webkit_user_message_new(protocol::kOpenMessage, g_variant_new(protocol::kOpenRequestType, job->uri));
  webkit_web_extension_send_message_to_context(g_extension, message, nullptr, on_reply, job);
  return G_SOURCE_REMOVE;
}

void open_through_program(GstElement* element, guint64 request, const char* uri) {
  auto* job = new OpenJob{GST_ELEMENT(gst_object_ref(element)), request, g_strdup(uri)};
  g_idle_add_full(G_PRIORITY_DEFAULT, send_open, job, nullptr);
}

}  // namespace
}  // namespace vornelic::webext

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  using namespace vornelic::webext;
  g_extension = WEBKIT_WEB_EXTENSION(g_object_ref(extension));
  offer_reply_bytes(g_extension);
  // WebKit starts GStreamer only for the first media element; the element must
  // be registered before then. Starting it here is what WebKit does later
  // (it passes no options of its own to the initialisation).
  GError* error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &error)) {
    g_warning("media of the library cannot play: %s", error ? error->message : "GStreamer did not start");
    g_clear_error(&error);
    return;
  }
  if (!register_asset_src(open_through_program)) g_warning("media of the library cannot play: the source did not register");
}
