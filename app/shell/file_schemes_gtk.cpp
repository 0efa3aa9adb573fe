/*
 * Answers WebKit's requests for the thumb, asset and view schemes. on_request copies what it needs
 * and posts the work to the blocking pool, where answer picks the scheme's function;
 * finish_request then runs on the main thread and turns the Response into a stream with status and
 * headers. A body is served from memory, a file through RangeStream, which reads its range piece
 * by piece. The handlers made at registration are used from pool threads, so the state they point
 * to must outlive the requests.
 */
#include "app/shell/file_schemes_gtk.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>
#include <string>

#include <asio/post.hpp>

#include "app/assets.h"
#include "app/commands/thumbs.h"
#include "app/file_schemes.h"
#include "app/paths.h"
#include "app/shell/main_thread.h"
#include "app/view_scheme.h"
#include "core/runtime/runtime.h"

namespace vornelic::app::shell {
namespace {

using file_schemes::Response;

// ---- a stream over one byte range of a file, closing the file at the end ----
// WebKit reads it off the main thread (GInputStream's default asynchronous read
// runs the blocking read in a worker), so a large video never sits in memory.

struct RangeStream {
  // Must stay the first member: the casts between RangeStream and GInputStream rely on both
  // starting at the same address.
  GInputStream parent;
  util::UniqueFd fd;  // constructed in init, destroyed in finalize
  guint64 offset;
  guint64 remaining;
};
struct RangeStreamClass {
  GInputStreamClass parent_class;
};

// Defines the get_type function and the parent_class pointer used below, and expects class_init
// and init functions with exactly this prefix.
G_DEFINE_TYPE(RangeStream, vornelic_range_stream, G_TYPE_INPUT_STREAM)

gssize range_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
  auto* self = reinterpret_cast<RangeStream*>(stream);
  // Zero means end of stream, so a closed stream reads as ended and not as an error.
  if (self->remaining == 0 || !self->fd.valid()) return 0;
  // With 100 bytes left, a read of 4096 is cut to 100, so nothing past the range goes out.
  count = static_cast<gsize>(std::min<guint64>(count, self->remaining));
  ssize_t n;
  do {
    n = ::pread(self->fd.get(), buffer, count, static_cast<off_t>(self->offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // Saved at once, since the calls that build the error may change errno.
    int err = errno;
    g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(err), g_strerror(err));
    return -1;
  }
  if (n == 0) self->remaining = 0;  // the file shrank: end early rather than block
  // A short read is fine: after 300 bytes of a 1000-byte range at 500, offset is 800 and remaining
  // 700.
  self->offset += static_cast<guint64>(n);
  self->remaining -= static_cast<guint64>(n);
  return n;
}

gboolean range_stream_close(GInputStream* stream, GCancellable*, GError**) {
  reinterpret_cast<RangeStream*>(stream)->fd.reset();
  return TRUE;
}

void range_stream_finalize(GObject* object) {
  // GObject runs no C++ destructors, so the member built in init is destroyed by hand; the
  // parent's finalize comes last.
  reinterpret_cast<RangeStream*>(object)->fd.~UniqueFd();
  G_OBJECT_CLASS(vornelic_range_stream_parent_class)->finalize(object);
}

void vornelic_range_stream_class_init(RangeStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = range_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = range_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = range_stream_close;
}

void vornelic_range_stream_init(RangeStream* self) {
  // The instance is raw zeroed memory, so the descriptor must be constructed here before
  // range_stream_new may assign to it.
  new (&self->fd) util::UniqueFd();
  self->offset = 0;
  self->remaining = 0;
}

GInputStream* range_stream_new(file_schemes::FileRange file) {
  auto* self = static_cast<RangeStream*>(g_object_new(vornelic_range_stream_get_type(), nullptr));
  // Offset and length are read before take_fd takes the descriptor out of the range.
  self->offset = file.offset();
  self->remaining = file.length();
  self->fd = file.take_fd();
  return G_INPUT_STREAM(self);
}

// ---- requests ----

enum class Scheme { thumb, asset, view };

struct SchemeHandler {
  Scheme scheme;
  const LibraryState* state;
  // Stays null for thumb and asset; answer dereferences it only for view.
  view_scheme::ViewImages* images = nullptr;  // the view scheme's
};

Response answer(const SchemeHandler& handler, std::string_view uri, const std::optional<std::string>& range) {
  switch (handler.scheme) {
    case Scheme::thumb: return thumbs::protocol_handler(*handler.state, uri);
    case Scheme::asset: return file_schemes::serve_asset(*handler.state, uri, range);
    case Scheme::view: return view_scheme::serve_view(*handler.images, *handler.state, uri);
  }
  // Reached only by a value outside the enum, as the switch covers all three schemes.
  return Response::failure(500);
}


void on_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* handler = static_cast<const SchemeHandler*>(data);
  // Copied, like the range below, because the worker runs on its own time and must not depend on
  // strings the request owns.
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<std::string> range;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request))
    if (const char* value = soup_message_headers_get_one(headers, "Range")) range = value;
  // WebKit's request belongs to the main thread: answered off it, finished on it.
  asio::post(runtime::global().blocking_executor(),
             [handler, request = HeldRef(request), uri = std::move(uri), range = std::move(range)]() mutable {
               Response response = answer(*handler, uri, range);
               post_main([request = std::move(request), response = std::move(response)]() mutable {
                 finish_request(request.get(), response);
               });
             });
}

}  // namespace

void finish_request(WebKitURISchemeRequest* request, Response& r) {
  GInputStream* stream = nullptr;
  gint64 length = 0;
  if (r.file) {
    // Read before the move below hands the file to the stream.
    length = static_cast<gint64>(r.file->length());
    stream = range_stream_new(std::move(*r.file));
  } else {
    // GBytes points into this heap string without copying it, so the string is freed by the
    // callback when the last reference to the bytes goes.
    auto* owned = new std::string(std::move(r.body));
    length = static_cast<gint64>(owned->size());
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    stream = g_memory_input_stream_new_from_bytes(bytes);
    // The memory stream holds its own reference to the bytes.
    g_bytes_unref(bytes);
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  if (!r.content_type.empty()) webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The header too: with headers of its own, the answer's type is not exposed otherwise.
  if (!r.content_type.empty()) soup_message_headers_append(headers, "Content-Type", r.content_type.c_str());
  for (const auto& [name, value] : r.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request keeps what it still needs, so these two calls give up only our own references.
  g_object_unref(response);
  g_object_unref(stream);
}

void register_file_schemes(WebKitWebContext* context, const LibraryState& state) {
  // Kept for the process: WebKit calls the handlers until the context goes.
  auto* thumb = new SchemeHandler{Scheme::thumb, &state};
  auto* asset = new SchemeHandler{Scheme::asset, &state};
  auto* view = new SchemeHandler{Scheme::view, &state, new view_scheme::ViewImages(view_cache_dir())};
  // A string_view need not end in a null character, which the C functions below require.
  const std::string thumb_name(assets::kThumbScheme);
  const std::string asset_name(file_schemes::kAssetScheme);
  const std::string view_name(view_scheme::kViewScheme);
  // One callback serves all three schemes and tells them apart by its user data; with no destroy
  // function given, WebKit does not free the handlers.
  webkit_web_context_register_uri_scheme(context, thumb_name.c_str(), on_request, thumb, nullptr);
  webkit_web_context_register_uri_scheme(context, asset_name.c_str(), on_request, asset, nullptr);
  webkit_web_context_register_uri_scheme(context, view_name.c_str(), on_request, view, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const std::string& name : {thumb_name, asset_name, view_name}) {
    // Secure keeps these URIs from counting as mixed content on secure pages; CORS-enabled lets
    // pages of another origin request them under the CORS rules.
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }
}

}  // namespace vornelic::app::shell
