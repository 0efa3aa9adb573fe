/*
 * Opens library files for the web process and answers with a file descriptor instead of the
 * contents. A request arrives as a user message on the main thread, the file is opened on the
 * blocking pool, and the reply is sent from the main thread again. Each reply carries a status and
 * a size, whether the file was opened or not.
 */
#include "app/shell/media_files_gtk.h"

#include <gio/gunixfdlist.h>

#include <asio/post.hpp>

#include "app/file_schemes.h"
#include "app/media_protocol.h"
#include "app/shell/main_thread.h"
#include "core/observability/log.h"
#include "core/runtime/runtime.h"

namespace vornelic::app::shell {
namespace {

namespace protocol = media_protocol;

constexpr std::string_view kTarget = "vornelic_app_lib::shell";

struct OpenAnswer {
  // Borrowed; the HeldRef captured beside the answer keeps it alive.
  WebKitUserMessage* message;
  Result<file_schemes::AssetFile, int> opened;
};

void send_answer(OpenAnswer& answer) {
  WebKitUserMessage* reply = nullptr;
  if (answer.opened) {
    GUnixFDList* fds = g_unix_fd_list_new();
    GError* error = nullptr;
    // The list keeps a duplicate; ours closes with the answer.
    if (g_unix_fd_list_append(fds, answer.opened->file.file.fd(), &error) < 0) {
      log::warn(kTarget, "a media file could not be handed over", {{"error", error ? error->message : ""}});
      g_clear_error(&error);
      g_object_unref(fds);
      // Turns the answer into a failure, so the reply is built by the error branch below.
      answer.opened = fail(500);
    } else {
      reply = webkit_user_message_new_with_fd_list(
          protocol::kOpenMessage,
          g_variant_new(protocol::kOpenReplyType, guint32{200}, guint64{answer.opened->file.size}), fds);
      g_object_unref(fds);
    }
  }
  if (!reply)
    reply = webkit_user_message_new(protocol::kOpenMessage, g_variant_new(protocol::kOpenReplyType,
                                                                          static_cast<guint32>(answer.opened.error()),
                                                                          guint64{0}));
  // Takes over the reply's floating reference, so nothing is released here.
  webkit_user_message_send_reply(answer.message, reply);
}

gboolean on_user_message(WebKitWebContext*, WebKitUserMessage* message, gpointer data) {
  // FALSE leaves messages with other names to other handlers.
  if (g_strcmp0(webkit_user_message_get_name(message), protocol::kOpenMessage) != 0) return FALSE;
  const auto* state = static_cast<const LibraryState*>(data);
  GVariant* parameters = webkit_user_message_get_parameters(message);
  // The type is checked before unpacking, since g_variant_get requires a matching format. A
  // malformed request is still answered, with 403.
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::kOpenRequestType))) {
    OpenAnswer refused{message, fail(403)};
    send_answer(refused);
    return TRUE;
  }
  const char* uri = nullptr;
  // The unpacked text points into the message's parameters, so it is copied before the work leaves
  // this function.
  g_variant_get(parameters, "(&s)", &uri);
  // Opening is file work: off the main thread, answered on it.
  asio::post(runtime::global().blocking_executor(), [state, message = HeldRef(message), uri = std::string(uri)]() mutable {
    OpenAnswer answer{message.get(), file_schemes::open_asset(*state, uri)};
    // Moving the reference does not move the message, so the raw pointer inside answer stays
    // valid.
    post_main([message = std::move(message), answer = std::move(answer)]() mutable { send_answer(answer); });
  });
  return TRUE;
}

}  // namespace

void serve_media_files(WebKitWebContext* context, const LibraryState& state,
                       const std::filesystem::path& resource_dir) {
  webkit_web_context_set_web_extensions_directory(context, (resource_dir / "webext").c_str());
  g_signal_connect(context, "user-message-received", G_CALLBACK(on_user_message),
                   const_cast<LibraryState*>(&state));
}

}  // namespace vornelic::app::shell
