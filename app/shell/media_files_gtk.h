#pragma once
// The web process's media player reads library files through our extension
// (webext/), which asks the program for each one.
#include <webkit2/webkit2.h>

#include <filesystem>

#include "app/state.h"

namespace vornelic::app::shell {

// Loads the extension from `<resource dir>/webext` and answers its requests to
// open files. Before the first web view exists; `state` outlives the context.
void serve_media_files(WebKitWebContext* context, const LibraryState& state,
                       const std::filesystem::path& resource_dir);

}  // namespace vornelic::app::shell
