#pragma once
// A GStreamer source for `asset:` URIs, so that media elements of the page can
// play library files. It never opens a path: an opener (the web process asks
// the program) hands it a descriptor, or refuses. Random access by offset with
// pread, so seeking works and no file is read whole.
#include <gst/gst.h>

namespace vornelic::webext {

// Asks for the file of `uri` on behalf of `element`; answers later, on any
// thread, with asset_src_opened(element, request, ...). The opener holds its
// own reference to the element until it has answered.
using AssetOpener = void (*)(GstElement* element, guint64 request, const char* uri);

// Registers the element for the "asset" protocol above every other source.
// GStreamer must be initialised. False when registration failed.
bool register_asset_src(AssetOpener opener);

// The answer to a request: `fd` (taken over) and the file's size, or fd < 0
// and the refusal's status (403 may not be read, 404 missing).
void asset_src_opened(GstElement* element, guint64 request, int fd, guint64 size, int status);

}  // namespace vornelic::webext
