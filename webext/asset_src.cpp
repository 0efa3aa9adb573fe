/*
 * A GStreamer source element that reads asset: URIs from a file descriptor handed to it by an
 * opener outside. Starting the element draws a request number and calls the opener; the answer
 * comes back through asset_src_opened, which stores the descriptor and completes the start, after
 * which the base class asks for blocks. The request number ties an answer to its start, so one
 * arriving after a stop or restart is dropped. A lock guards the URI, descriptor, size and pending
 * request, and it is released before calls that may lead back into the element. register_asset_src
 * has to come first, as it supplies the opener.
 */
#include "webext/asset_src.h"

#include <gst/base/gstbasesrc.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "core/util/unique_fd.h"

namespace vornelic::webext {
namespace {

// Bytes per buffer: media files are large and local.
constexpr guint kBlockSize = 64 * 1024;

// Set on registration and read without the lock on each start, so it must be in place before any
// element starts.
AssetOpener g_opener = nullptr;
// Begins at 1 because 0 means that no request is pending.
std::atomic<guint64> g_next_request{1};

// The parent has to stay the first member, as GObject treats a pointer to this struct as a pointer
// to its base. The lock covers the four fields after it.
struct AssetSrc {
  GstBaseSrc parent;
  GMutex lock;
  gchar* uri;
  util::UniqueFd fd;  // constructed in init, destroyed in finalize
  guint64 size;
  guint64 pending;  // the request in flight, 0 when none
};
struct AssetSrcClass {
  GstBaseSrcClass parent_class;
};

// Declared early because the type definition below refers to it.
void uri_handler_init(gpointer iface, gpointer);

G_DEFINE_TYPE_WITH_CODE(AssetSrc, vornelic_asset_src, GST_TYPE_BASE_SRC,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_URI_HANDLER, uri_handler_init))

AssetSrc* self_of(gpointer p) { return reinterpret_cast<AssetSrc*>(p); }

GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

// ---- URI handler ----

GstURIType uri_type(GType) { return GST_URI_SRC; }

const gchar* const* uri_protocols(GType) {
  // Static, since the caller keeps using the list after the return; the null marks its end.
  static const gchar* protocols[] = {"asset", nullptr};
  return protocols;
}

// Returns a copy made under the lock, which the caller frees, because uri_set may replace the
// stored string. Without a URI the result is null.
gchar* uri_get(GstURIHandler* handler) {
  AssetSrc* self = self_of(handler);
  g_mutex_lock(&self->lock);
  gchar* uri = g_strdup(self->uri);
  g_mutex_unlock(&self->lock);
  return uri;
}

gboolean uri_set(GstURIHandler* handler, const gchar* uri, GError** error) {
  AssetSrc* self = self_of(handler);
  GstState state = GST_STATE(GST_ELEMENT(self));
  // A start reads the URI on the way from READY to PAUSED, so a later change would not affect the
  // file already open. Both checks come before the old string is freed, so a refused URI leaves
  // the previous one in place.
  if (state != GST_STATE_NULL && state != GST_STATE_READY) {
    g_set_error_literal(error, GST_URI_ERROR, GST_URI_ERROR_BAD_STATE, "the URI can only change when stopped");
    return FALSE;
  }
  if (!uri || !g_str_has_prefix(uri, "asset:")) {
    g_set_error_literal(error, GST_URI_ERROR, GST_URI_ERROR_UNSUPPORTED_PROTOCOL, "not an asset URI");
    return FALSE;
  }
  g_mutex_lock(&self->lock);
  g_free(self->uri);
  self->uri = g_strdup(uri);
  g_mutex_unlock(&self->lock);
  return TRUE;
}

enum { PROP_0, PROP_URI };

void set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  if (id != PROP_URI) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    return;
  }
  // A property setter cannot return an error, so a refused value simply leaves the old URI.
  uri_set(GST_URI_HANDLER(object), g_value_get_string(value), nullptr);
}

void get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  if (id != PROP_URI) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    return;
  }
  // uri_get already returns a copy, and the value takes that over instead of making another.
  g_value_take_string(value, uri_get(GST_URI_HANDLER(object)));
}

void uri_handler_init(gpointer iface, gpointer) {
  auto* i = static_cast<GstURIHandlerInterface*>(iface);
  i->get_type = uri_type;
  i->get_protocols = uri_protocols;
  i->get_uri = uri_get;
  i->set_uri = uri_set;
}

// ---- base source ----

void close_file(AssetSrc* self) {
  // Callers hold the lock, except in finalize, where nobody else has a reference any more.
  self->fd.reset();
  self->size = 0;
}

// The open is asked for and answered later (the web process's answer arrives
// on its main loop, which may be the very thread starting us): an
// asynchronous start, completed by asset_src_opened.
gboolean src_start(GstBaseSrc* base) {
  AssetSrc* self = self_of(base);
  g_mutex_lock(&self->lock);
  close_file(self);
  gchar* uri = g_strdup(self->uri);
  guint64 request = uri ? g_next_request.fetch_add(1) : 0;
  // Recorded before the opener is called, because an answer may come at once and would be dropped
  // if it found no matching request.
  self->pending = request;
  g_mutex_unlock(&self->lock);
  if (!uri) {
    GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("No URI to play."), (nullptr));
    return FALSE;
  }
  // Called without the lock: asset_src_opened takes the same non-recursive mutex, so an opener
  // answering from inside this call would otherwise deadlock. The string is freed right after, so
  // an opener that answers later needs its own copy.
  g_opener(GST_ELEMENT(self), request, uri);
  g_free(uri);
  return TRUE;
}

gboolean src_stop(GstBaseSrc* base) {
  AssetSrc* self = self_of(base);
  g_mutex_lock(&self->lock);
  self->pending = 0;  // a late answer is dropped
  close_file(self);
  g_mutex_unlock(&self->lock);
  return TRUE;
}

gboolean src_is_seekable(GstBaseSrc*) { return TRUE; }

// Pushing only, seekable. To offer pulling the base class would start us and
// wait for the open's answer in the query itself, on the thread that may be the
// one to deliver it; and a switch to pulling later restarts us the same way.
gboolean src_query(GstBaseSrc* base, GstQuery* query) {
  if (GST_QUERY_TYPE(query) == GST_QUERY_SCHEDULING) {
    // Any length from 1 byte up, with no maximum and no alignment. Push is the only mode added.
    gst_query_set_scheduling(query, GST_SCHEDULING_FLAG_SEEKABLE, 1, -1, 0);
    gst_query_add_scheduling_mode(query, GST_PAD_MODE_PUSH);
    return TRUE;
  }
  return GST_BASE_SRC_CLASS(vornelic_asset_src_parent_class)->query(base, query);
}

gboolean src_get_size(GstBaseSrc* base, guint64* size) {
  AssetSrc* self = self_of(base);
  g_mutex_lock(&self->lock);
  // Until the open has been answered the size is unknown, so the call fails and leaves the output
  // untouched.
  bool open = self->fd.valid();
  if (open) *size = self->size;
  g_mutex_unlock(&self->lock);
  return open;
}

GstFlowReturn src_fill(GstBaseSrc* base, guint64 offset, guint length, GstBuffer* buffer) {
  AssetSrc* self = self_of(base);
  g_mutex_lock(&self->lock);
  int fd = self->fd.get();
  g_mutex_unlock(&self->lock);
  // No descriptor means the source is stopped or not yet opened, which is not a read error.
  if (fd < 0) return GST_FLOW_FLUSHING;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) return GST_FLOW_ERROR;
  gsize done = 0;
  int read_error = 0;
  // A read may return less than asked, so it goes on until the block is full or the file ends. For
  // a 200000-byte file, 65536 bytes asked at 196608 give 3392 and then 0. pread takes its position
  // from the offset, so a seek needs no work on the descriptor.
  while (done < length) {
    ssize_t n = ::pread(fd, map.data + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read_error = errno;
      break;
    }
    if (n == 0) break;  // end of file
    done += static_cast<gsize>(n);
  }
  gst_buffer_unmap(buffer, &map);
  if (read_error != 0) {
    GST_ELEMENT_ERROR(self, RESOURCE, READ, ("Could not read the file."), ("%s", g_strerror(read_error)));
    return GST_FLOW_ERROR;
  }
  // End of stream only when nothing at all was read; a partial last block goes out first, cut to
  // its real length below.
  if (done == 0 && length > 0) return GST_FLOW_EOS;
  gst_buffer_set_size(buffer, static_cast<gssize>(done));
  GST_BUFFER_OFFSET(buffer) = offset;
  GST_BUFFER_OFFSET_END(buffer) = offset + done;
  return GST_FLOW_OK;
}

void src_finalize(GObject* object) {
  AssetSrc* self = self_of(object);
  close_file(self);
  g_free(self->uri);
  g_mutex_clear(&self->lock);
  // GObject frees the struct without running C++ destructors, so the member is destroyed by hand.
  // The parent's finalize comes last, as the instance may not be touched after it.
  self->fd.~UniqueFd();
  G_OBJECT_CLASS(vornelic_asset_src_parent_class)->finalize(object);
}

void vornelic_asset_src_class_init(AssetSrcClass* klass) {
  GObjectClass* object = G_OBJECT_CLASS(klass);
  object->finalize = src_finalize;
  object->set_property = set_property;
  object->get_property = get_property;
  // MUTABLE_READY announces the same limit that uri_set enforces.
  g_object_class_install_property(
      object, PROP_URI,
      g_param_spec_string("uri", "URI", "The asset URI to read", nullptr,
                          GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY)));
  GstElementClass* element = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element, &src_template);
  gst_element_class_set_static_metadata(element, "Library file source", "Source/File",
                                        "Reads files of the open library for the page's media elements",
                                        "Vornelic");
  GstBaseSrcClass* base = GST_BASE_SRC_CLASS(klass);
  base->start = src_start;
  base->stop = src_stop;
  base->is_seekable = src_is_seekable;
  base->query = src_query;
  base->get_size = src_get_size;
  base->fill = src_fill;
}

void vornelic_asset_src_init(AssetSrc* self) {
  g_mutex_init(&self->lock);
  self->uri = nullptr;
  // GObject hands over zeroed memory without calling constructors, so the member has to be
  // constructed in place before its first use.
  new (&self->fd) util::UniqueFd();
  self->size = 0;
  self->pending = 0;
  // With bytes as the format, the offsets passed to src_fill are positions in the file.
  gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_BYTES);
  // With this set, a successful src_start does not finish the start; the base class waits for
  // gst_base_src_start_complete.
  gst_base_src_set_async(GST_BASE_SRC(self), TRUE);
  gst_base_src_set_blocksize(GST_BASE_SRC(self), kBlockSize);
}

}  // namespace

bool register_asset_src(AssetOpener opener) {
  g_opener = opener;
  // The raised rank puts this element ahead of others of primary rank that accept the same
  // protocol.
  return gst_element_register(nullptr, "vornelicassetsrc", GST_RANK_PRIMARY + 200, vornelic_asset_src_get_type());
}

// Takes over the descriptor whatever the outcome. The status matters only when there is none.
void asset_src_opened(GstElement* element, guint64 request, int fd, guint64 size, int status) {
  AssetSrc* self = self_of(element);
  util::UniqueFd owned(fd);  // closed here unless the request is still current
  g_mutex_lock(&self->lock);
  // A stop clears the pending number and a new start replaces it. If request 5 is stopped and 6
  // started, a late answer to 5 matches nothing and its descriptor is closed on return.
  bool current = request != 0 && self->pending == request;
  if (current) {
    self->pending = 0;
    if (owned.valid()) {
      self->fd = std::move(owned);
      self->size = size;
    }
  }
  // Released before the start is completed, because the base class then asks for the size, and
  // src_get_size takes this lock.
  g_mutex_unlock(&self->lock);
  if (!current) return;
  // Tests the number passed in, since owned is empty once its descriptor has been moved into the
  // element.
  if (fd < 0) {
    if (status == 404)
      GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("The file is not in the open library."), ("status %d", status));
    else
      GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("The file may not be read."), ("status %d", status));
    // A failed start has to be completed as well, or the element would stay waiting in its state
    // change.
    gst_base_src_start_complete(GST_BASE_SRC(self), GST_FLOW_ERROR);
    return;
  }
  gst_base_src_start_complete(GST_BASE_SRC(self), GST_FLOW_OK);
}

}  // namespace vornelic::webext
