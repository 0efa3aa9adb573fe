/*
 * Serves map requests by moving each one from WebKit's callback to the blocking pool and back to
 * the main thread, where the answer is handed to finish_request. The requests share one MapState,
 * passed as the callback's data.
 */
#include "app/shell/map_scheme_gtk.h"

#include <string>

#include <asio/post.hpp>

#include "app/map_scheme.h"
#include "app/shell/file_schemes_gtk.h"
#include "app/shell/main_thread.h"
#include "core/runtime/runtime.h"

namespace vornelic::app::shell {
namespace {

void on_map_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* state = static_cast<MapState*>(data);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  // WebKit's request belongs to the main thread: answered off it, finished on it.
  asio::post(runtime::global().blocking_executor(), [state, request = HeldRef(request), uri = std::move(uri)]() mutable {
    // Runs on a pool thread, so several requests may be using the state at the same time.
    file_schemes::Response response = map_scheme::serve(*state, uri);
    // Moving the reference along means that it is released on the main thread, after the request
    // is finished.
    post_main([request = std::move(request), response = std::move(response)]() mutable {
      finish_request(request.get(), response);
    });
  });
}

}  // namespace

void register_map_scheme(WebKitWebContext* context, MapState& state) {
  const std::string name(map_scheme::kScheme);
  // Only the address is registered, with no destroy function; on_map_request casts it back.
  webkit_web_context_register_uri_scheme(context, name.c_str(), on_map_request, &state, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
}

}  // namespace vornelic::app::shell
