#pragma once
// The classification rules: from what a file says about itself to its labels.
#include <cstdint>
#include <optional>
#include <string>

#include "core/media_types/media_type.h"

namespace vornelic::media_types {

// What the QuickTime metadata and track tables of a video say.
struct VideoFacts {
  std::optional<double> frame_rate;
  std::optional<std::string> capture_mode;  // "com.apple.quicktime.capture-mode"
  bool full_frame_rate_intent = false;      // "...full-frame-rate-playback-intent" present
};

struct MediaFacts {
  bool is_video = false;
  std::string file_name;
  std::string mime_type;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  // Photos only.
  bool camera_make_present = false;
  std::optional<std::string> lens_model;
  std::optional<std::uint32_t> custom_rendered;
  std::optional<std::string> user_comment;
  // Videos only.
  std::optional<VideoFacts> video;
};

// Pure. A video never gets a photo label and a photo never a video label.
MediaTypeSet classify(const MediaFacts& facts);

}  // namespace vornelic::media_types
