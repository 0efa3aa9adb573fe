#pragma once
// Small video files made at test time with ffmpeg (argv, no shell).
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vornelic::testing {

struct VideoParams {
  int width = 64;
  int height = 48;
  std::string rate = "30";  // ffmpeg frame-rate text, e.g. "120" or "100000/1001"
  std::string duration = "0.5";
  std::optional<int> rotate{};  // degrees, written into the track matrix
  // QuickTime metadata items, written as keys/ilst with use_metadata_tags.
  std::vector<std::pair<std::string, std::string>> metadata{};
  std::string codec = "mpeg4";           // ffmpeg encoder name, e.g. libx264, libvpx-vp9
  std::optional<std::string> audio{};  // an audio encoder: adds a sine tone stream
};

// Writes the video to `path`; the container follows the extension (.mp4, .mov, .avi).
void make_video(const std::filesystem::path& path, const VideoParams& params = {});

}  // namespace vornelic::testing
