/*
 * Installs a native function in the main frame of own pages and turns each accepted call into one
 * message to the program. The call's two callbacks travel in a heap-allocated Take through the
 * asynchronous send to on_bytes, which checks the reply, copies the file into a new array and ends
 * in settle, directly or through refuse. Settle calls one of the two and frees the Take, so it
 * must be reached once per request. offer_reply_bytes has to run first, because sending and
 * finishing both use the extension it stores.
 */
#include "webext/page_bytes.h"

#include <gio/gunixfdlist.h>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "app/own_origin.h"
#include "app/reply_bytes.h"

namespace vornelic::webext {
namespace {

// Borrowed: no reference is taken here, so the caller of offer_reply_bytes must keep the extension
// alive.
WebKitWebExtension* g_extension = nullptr;

struct Take {
  JSCValue* resolve;  // one reference each
  JSCValue* reject;
};

// Consumes take and value. function is one of take's own references, so it must be called before
// they are dropped.
void settle(Take* take, JSCValue* function, JSCValue* value) {
  if (JSCValue* result = jsc_value_function_call(function, JSC_TYPE_VALUE, value, G_TYPE_NONE)) g_object_unref(result);
  g_object_unref(value);
  g_object_unref(take->resolve);
  g_object_unref(take->reject);
  delete take;
}

void refuse(Take* take, const char* why) {
  settle(take, take->reject, jsc_value_new_string(jsc_value_get_context(take->reject), why));
}

// The page's Uint8Array of the file's bytes, read straight into the array's
// own storage (an array over memory from outside the engine's heap is refused
// in the web process).
JSCValue* array_of(JSCContext* context, int fd, std::uint64_t size) {
  struct stat st{};
  // The announced size must match the file exactly: 4096 announced for a file of 4000 bytes fails
  // before an array is allocated.
  if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != size) return nullptr;
  JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, static_cast<gsize>(size));
  gsize length = 0;
  auto* data = static_cast<std::uint8_t*>(jsc_value_typed_array_get_data(array, &length));
  if (length != size || (size > 0 && !data)) {
    g_object_unref(array);
    return nullptr;
  }
  std::uint64_t done = 0;
  // pread may deliver less than asked: with size 10 and a first read of 6, the next call asks for
  // 4 bytes at offset 6. A return of 0 means the file ended early and fails like an error, so no
  // partly filled array gets out.
  while (done < size) {
    ssize_t n = ::pread(fd, data + done, static_cast<std::size_t>(size - done), static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      g_object_unref(array);
      return nullptr;
    }
    done += static_cast<std::uint64_t>(n);
  }
  return array;
}

void on_bytes(GObject*, GAsyncResult* result, gpointer data) {
  auto* take = static_cast<Take*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_extension_send_message_to_context_finish(g_extension, result, &error);
  if (!reply) {
    std::string why = std::string("the program did not answer: ") + (error ? error->message : "no reply");
    g_clear_error(&error);
    return refuse(take, why.c_str());
  }
  // Stays 500 when the parameters are absent or of another type, so such a reply is refused.
  guint32 status = 500;
  guint64 size = 0;
  GVariant* parameters = webkit_user_message_get_parameters(reply);
  if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE(app::kBytesReplyType)))
    g_variant_get(parameters, app::kBytesReplyType, &status, &size);
  int fd = -1;
  GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
  if (status == 200 && fds && g_unix_fd_list_get_length(fds) == 1) {
    fd = g_unix_fd_list_get(fds, 0, &error);  // a duplicate, ours to close
    g_clear_error(&error);
  }
  g_object_unref(reply);
  if (status != 200 || fd < 0) {
    if (fd >= 0) ::close(fd);
    return refuse(take, status == 404 ? "they are no longer there" : "the program could not hand them over");
  }
  JSCValue* array = array_of(jsc_value_get_context(take->resolve), fd, size);
  ::close(fd);
  if (!array) return refuse(take, "they could not be read");
  settle(take, take->resolve, array);
}

void take_reply_bytes(const char* token, JSCValue* resolve, JSCValue* reject, gpointer) {
  if (!token || !jsc_value_is_function(resolve) || !jsc_value_is_function(reject)) return;
  // The page's call returns before the reply arrives; these references keep both callbacks alive
  // until settle.
  auto* take = new Take{JSC_VALUE(g_object_ref(resolve)), JSC_VALUE(g_object_ref(reject))};
  WebKitUserMessage* message = webkit_user_message_new(app::kBytesMessage, g_variant_new(app::kBytesRequestType, token));
  webkit_web_extension_send_message_to_context(g_extension, message, nullptr, on_bytes, take);
}

void on_window_cleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  const char* uri = webkit_frame_get_uri(frame);
  if (!uri || !app::assets::is_own_page(uri)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* function = jsc_value_new_function(context, app::kBytesFunction, G_CALLBACK(take_reply_bytes), nullptr,
                                              nullptr, G_TYPE_NONE, 3, G_TYPE_STRING, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  JSCValue* global = jsc_context_get_global_object(context);
  // Neither writable nor configurable: the page's scripts cannot put another in its place.
  jsc_value_object_define_property_data(global, app::kBytesFunction, JSCValuePropertyFlags(0), function);
  g_object_unref(global);
  g_object_unref(function);
  g_object_unref(context);
}

}  // namespace

void offer_reply_bytes(WebKitWebExtension* extension) {
  g_extension = extension;
  // The signal comes again for each new document, whose fresh global object needs the function
  // defined anew.
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_cleared), nullptr);
}

}  // namespace vornelic::webext
