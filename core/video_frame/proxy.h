#pragma once
// Playback proxies: an MP4 copy of a video that the web view can play, written
// once into the library's hidden folder and kept for every device. H.264 and
// HEVC streams are only repackaged; anything else is re-encoded and fitted
// within 1920 x 1080 (or 1080 x 1920 when portrait).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/compute/cancel_flag.h"
#include "core/hash/content_hash.h"
#include "core/util/result.h"
#include "core/video_frame/video_frame.h"

namespace vornelic::video_frame {

inline constexpr std::chrono::seconds kProxyTimeout{900};

struct ProxyRequest {
  std::filesystem::path ffmpeg;
  std::filesystem::path library_root;
  std::filesystem::path source;  // absolute, beneath library_root; opened as an original
  compute::CancelFlag cancel;
  hash::ContentHash content_hash;
  std::uint64_t threads = 1;  // below 1 counts as 1
};

struct ProxyFailure {
  std::string text;
  bool cancelled = false;  // the build was cancelled, not refused by ffmpeg
};

// The ffmpeg arguments between the input and the output file.
std::vector<std::string> proxy_args(const VideoProbe& probe, std::uint64_t threads);

// The proxy's path, building it first when no regular file is there yet. The
// finished file is moved into place without ever replacing one that another
// build (another device, or an earlier flight) put there first: that one wins
// and this build's file is removed. A failed build leaves no file behind.
[[nodiscard]] Result<std::filesystem::path, ProxyFailure> ensure_proxy(const ProxyRequest& request);

}  // namespace vornelic::video_frame
