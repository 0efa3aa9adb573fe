#pragma once
// The build of one playback proxy, as a task of the asynchronous runtime.
#include <filesystem>

#include "app/managed_states.h"
#include "core/runtime/runtime.h"
#include "core/video_frame/proxy.h"

namespace vornelic::app::video_playback {

// ensure_proxy on the blocking pool; a lost or failed task becomes an error text.
runtime::Task<ProxyOutcome> build_proxy(video_frame::ProxyRequest request);

// The file's device, inode, size and change time (all zero when it cannot be read).
FileSignature signature_of(const std::filesystem::path& file);

}  // namespace vornelic::app::video_playback
