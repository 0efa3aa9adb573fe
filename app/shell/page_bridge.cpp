/*
 * Serves the embedded interface under the program's own scheme and carries calls between its pages
 * and the dispatcher. A page's message arrives at on_message, is parsed into an Invocation, and
 * its answer comes back through send_reply on the main thread. JSON answers travel as text; binary
 * ones are parked in a process-wide store under a token, which the web process extension redeems
 * through on_bytes_message. register_page_scheme prepares a context, while new_bridged_content and
 * then connect_commands prepare each view.
 */
#include "app/shell/page_bridge.h"

#include <gio/gunixfdlist.h>

#include <mutex>

#include "app/asset_table.h"
#include "app/assets.h"
#include "app/bridge_message.h"
#include "app/dispatcher.h"
#include "app/file_schemes.h"
#include "app/reply_bytes.h"
#include "app/shell/bridge_script.h"
#include "app/shell/file_schemes_gtk.h"
#include "app/shell/main_thread.h"
#include "core/observability/log.h"

namespace vornelic::app::shell {
namespace {

constexpr std::string_view kTarget = "vornelic_app_lib::shell";
// connect_commands repeats this name as a literal in its signal detail, so the two must change
// together.
constexpr const char* kHandlerName = "vornelic";
constexpr const char* kShellHandlerName = "vornelicShell";

// One store for the process: the extension of every view asks the one context.
ReplyBytes& reply_bytes() {
  static ReplyBytes store;
  return store;
}

struct PageScheme {
  std::string content_security_policy;
};

void fail_request(WebKitURISchemeRequest* request, const char* message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// The extension asks for the bytes of a token: they go, once, as a sealed
// memory file that the page's process reads.
gboolean on_bytes_message(WebKitWebContext*, WebKitUserMessage* message, gpointer) {
  // FALSE leaves messages with other names to other handlers of the signal.
  if (g_strcmp0(webkit_user_message_get_name(message), kBytesMessage) != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  std::optional<std::vector<std::uint8_t>> bytes;
  // The type is checked first because g_variant_get must not be given a format that differs from
  // the value's type.
  if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE(kBytesRequestType))) {
    const char* token = nullptr;
    // "&s" borrows the string from the message's parameters, so token is not freed here.
    g_variant_get(parameters, "(&s)", &token);
    bytes = reply_bytes().take(token);
  }
  WebKitUserMessage* reply = nullptr;
  // The status sent when no reply gets built: 404 when the token yields no bytes, 500 when the
  // bytes were taken but could not be handed over. Success sends 200 with the byte count instead.
  guint32 status = bytes ? 500 : 404;
  if (bytes) {
    auto file = sealed_copy(*bytes);
    GError* error = nullptr;
    GUnixFDList* fds = g_unix_fd_list_new();
    // The list keeps a duplicate; ours closes here.
    if (!file)
      log::warn(kTarget, "the bytes of a reply could not be handed over", {{"error", file.error()}});
    else if (g_unix_fd_list_append(fds, file->get(), &error) < 0)
      log::warn(kTarget, "the bytes of a reply could not be handed over", {{"error", error ? error->message : ""}});
    else
      reply = webkit_user_message_new_with_fd_list(
          kBytesMessage, g_variant_new(kBytesReplyType, guint32{200}, guint64{bytes->size()}), fds);
    g_clear_error(&error);
    g_object_unref(fds);
  }
  if (!reply) reply = webkit_user_message_new(kBytesMessage, g_variant_new(kBytesReplyType, status, guint64{0}));
  webkit_user_message_send_reply(message, reply);
  return TRUE;
}

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  const auto* scheme = static_cast<const PageScheme*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!assets::is_own_page(uri)) return fail_request(request, "not an address of this program");
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A request without a path gets the asset stored for "/".
  const EmbeddedAsset* asset = assets::find(embedded_assets(), path ? path : "/");
  if (!asset) return fail_request(request, "no such page");
  auto bytes = assets::decode_brotli(asset->brotli);
  if (!bytes) return fail_request(request, "the page could not be unpacked");
  std::string policy = scheme->content_security_policy;
  if (asset->content_type.starts_with("text/html")) {
    // Hashes are taken from the unpacked page, since the browser compares them with the script
    // text it receives. A page with inline scripts gets a policy built from its own hashes in
    // place of the registered one; other assets keep the registered one.
    auto hashes = assets::inline_script_hashes(*bytes);
    if (!hashes.empty()) policy = assets::content_security_policy(hashes);
  }
  file_schemes::Response answer;
  answer.content_type = std::string(asset->content_type);
  answer.headers = {{"Content-Security-Policy", policy}, {"Cache-Control", "no-store"}};
  answer.body = std::move(*bytes);
  finish_request(request, answer);
}

std::string reply_text(const Reply& reply) {
  // A value written out already goes in as it is.
  if (const auto* text = json::text_of(reply.value)) {
    // The text is spliced in unparsed, so it must already be valid JSON: a successful reply
    // holding [1,2] becomes {"ok":true,"value":[1,2]}.
    std::string out = reply.ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
    out.append(text->begin(), text->end());
    out += '}';
    return out;
  }
  Json out = Json::object();
  out["ok"] = reply.ok;
  out[reply.ok ? "value" : "error"] = reply.value;
  // Invalid UTF-8 is replaced rather than thrown on, so a bad byte in a value such as a file name
  // cannot cost the page its reply.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Kept for one take; freed after the lifetime when the page never came for it.
std::string bytes_reply_text(std::vector<std::uint8_t> bytes) {
  auto* token = new std::string(reply_bytes().keep(std::move(bytes)));
  std::string text = Json{{"ok", true}, {"bytes", *token}}.dump();
  // The timer owns the heap copy of the token and deletes it through the destroy callback. A take
  // does not cancel the timer, so drop also runs for tokens already redeemed.
  g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT_IDLE, static_cast<guint>(kReplyLifetime.count()),
      [](gpointer p) -> gboolean {
        reply_bytes().drop(*static_cast<std::string*>(p));
        return G_SOURCE_REMOVE;
      },
      token, [](gpointer p) { delete static_cast<std::string*>(p); });
  return text;
}

struct CommandRef {
  std::shared_ptr<WebViewPort> port;
  WebKitWebView* view;
  Dispatch dispatch;
};

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* ref = static_cast<CommandRef*>(data);
  JSCContext* context = jsc_value_get_context(value);
  // The page is checked before its message is looked at; a refused call already has its reply.
  if (refuse_foreign_page(ref->view, reply, context)) return TRUE;
  Invocation invocation;
  invocation.view = ref->port;
  if (!jsc_value_is_string(value)) {
    send_reply(reply, context, Reply{false, Json(std::string(bridge::kNotBridgeForm))});
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  // text is freed right after this, so the parsed message must own its strings.
  auto message = bridge::read_command_message(text);
  g_free(text);
  if (!message) {
    send_reply(reply, context, Reply{false, Json(message.error())});
    return TRUE;
  }
  invocation.command = std::move(message->command);
  invocation.payload = std::move(message->args);
  // The command may answer after this handler has returned, so the reply and its context each need
  // a reference until release runs.
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  auto release = [reply, context] {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  };
  // Copies of respond share this flag, so only the first answer through any of them is posted and
  // release runs once. A second release would drop references that are no longer held.
  auto once = std::make_shared<std::once_flag>();
  invocation.respond = [reply, context, release, once](Reply r) {
    std::call_once(*once, [&] {
      // A command may answer from another thread, while JSC values and the reply belong to the
      // main one.
      post_main([reply, context, release, r = std::move(r)]() mutable {
        send_reply(reply, context, std::move(r));
        release();
      });
    });
  };
  // Name and responder are copied out because the invocation is moved into dispatch, yet both are
  // needed when no command has that name.
  std::string name = invocation.command;
  Responder respond = invocation.respond;
  if (!ref->dispatch(std::move(invocation))) respond(Reply{false, Json(not_found_text(name))});
  return TRUE;
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, std::string content_security_policy) {
  // Kept for the process: WebKit calls the handler until the context goes.
  auto* scheme = new PageScheme{std::move(content_security_policy)};
  webkit_web_context_register_uri_scheme(context, std::string(assets::kScheme).c_str(), serve_page, scheme, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  std::string name(assets::kScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  g_signal_connect(context, "user-message-received", G_CALLBACK(on_bytes_message), nullptr);
}

WebKitUserContentManager* new_bridged_content() {
  // Built on first use and shared by the content managers made afterwards.
  static const std::string script = bridge_script();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Only the top frame gets the script, and at document start, so the bridge is in place before
  // the page's own scripts run.
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kShellHandlerName, nullptr);
  return content;
}

void connect_commands(WebKitUserContentManager* content, WebKitWebView* view, std::shared_ptr<WebViewPort> port,
                      Dispatch dispatch) {
  // Freed with the signal's closure. It holds view as a plain pointer without a reference, so the
  // view must stay alive while messages can arrive.
  auto* ref = new CommandRef{std::move(port), view, std::move(dispatch)};
  g_signal_connect_data(content, "script-message-with-reply-received::vornelic", G_CALLBACK(on_message), ref,
                        [](gpointer p, GClosure*) { delete static_cast<CommandRef*>(p); }, GConnectFlags(0));
}

void send_reply(WebKitScriptMessageReply* reply, JSCContext* context, Reply r) {
  // A typed array would reach the page as an object with a key per byte: the
  // page takes binary replies through the extension instead.
  std::string text = r.ok && r.value.is_binary() && !json::text_of(r.value)
                         ? bytes_reply_text(std::move(static_cast<std::vector<std::uint8_t>&>(r.value.get_binary())))
                         : reply_text(r);
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

std::size_t reply_bytes_waiting() { return reply_bytes().waiting(); }

bool refuse_foreign_page(WebKitWebView* view, WebKitScriptMessageReply* reply, JSCContext* context) {
  // Judged by the view's address at the moment of the call; a view without an address is refused
  // too.
  const char* page = webkit_web_view_get_uri(view);
  if (page && assets::is_own_page(page)) return false;
  send_reply(reply, context, Reply{false, Json("calls are only accepted from the program's own pages")});
  return true;
}

}  // namespace vornelic::app::shell
