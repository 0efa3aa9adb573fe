#pragma once
// The page's way to the program: our own scheme (the embedded interface), the
// bytes of binary replies for the web process extension, the bridge script's
// handlers and the command handler of one web view. GtkShell builds its
// windows from these.
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include "app/ipc.h"

namespace vornelic::app::shell {

// Hands a call to the dispatcher; false when no command has that name.
using Dispatch = std::function<bool(Invocation)>;

// Serves `vornelic://app/` on the context (the embedded interface with the
// given content security policy) and answers the extension's requests for the
// bytes of binary replies, each once.
void register_page_scheme(WebKitWebContext* context, std::string content_security_policy);

// A content manager with the bridge script and the handlers of commands and
// shell functions registered; the caller owns it.
WebKitUserContentManager* new_bridged_content();

// Calls from the view's own pages go to `dispatch`; each gets one reply.
void connect_commands(WebKitUserContentManager* content, WebKitWebView* view, std::shared_ptr<WebViewPort> port,
                      Dispatch dispatch);

// The one reply of a call: JSON text {"ok", "value"|"error"}, or for bytes
// {"ok": true, "bytes": <token>} that the bridge script takes. Main thread.
void send_reply(WebKitScriptMessageReply* reply, JSCContext* context, Reply r);

// Binary replies kept for a take that has not come yet.
std::size_t reply_bytes_waiting();

// Only our own pages may call into the program; true when the call was refused
// (its reply sent).
bool refuse_foreign_page(WebKitWebView* view, WebKitScriptMessageReply* reply, JSCContext* context);

}  // namespace vornelic::app::shell
