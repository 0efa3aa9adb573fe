/*
 * Assembles ffmpeg argument lists for a synthetic test pattern and runs them, once for a plain
 * video and twice for a rotated one.
 */
#include "tests/support/media_fixtures.h"

#include "tests/support/temp_dir.h"

namespace vornelic::testing {

void make_video(const std::filesystem::path& path, const VideoParams& params) {
  std::filesystem::create_directories(path.parent_path());
  const std::string size = std::to_string(params.width) + "x" + std::to_string(params.height);
  // The rotation tag only reaches the matrix on a stream copy, so encode first.
  const std::filesystem::path encoded =
      params.rotate ? path.parent_path() / ("unrotated-" + path.filename().string()) : path;
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                   "testsrc2=size=" + size + ":rate=" + params.rate};
  // The tone has to come before the output options, since ffmpeg applies options to the next file
  // named. Both sources are endless, so -t sets the length.
  if (params.audio) argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"});
  argv.insert(argv.end(), {"-t", params.duration, "-c:v", params.codec, "-pix_fmt", "yuv420p"});
  if (params.audio) argv.insert(argv.end(), {"-c:a", *params.audio});
  if (!params.metadata.empty()) {
    argv.insert(argv.end(), {"-movflags", "use_metadata_tags"});
    for (const auto& [key, value] : params.metadata) argv.insert(argv.end(), {"-metadata", key + "=" + value});
  }
  argv.push_back(encoded.string());
  run_capture(argv);
  if (params.rotate) {
    std::vector<std::string> copy = {"ffmpeg", "-v", "error", "-nostdin", "-y", "-i", encoded.string(), "-c", "copy",
                                     "-map_metadata", "0", "-metadata:s:v:0", "rotate=" + std::to_string(*params.rotate)};
    // The copy writes a new container, so the flag that keeps custom metadata keys must be given
    // again.
    if (!params.metadata.empty()) copy.insert(copy.end(), {"-movflags", "use_metadata_tags"});
    copy.push_back(path.string());
    run_capture(copy);
    std::filesystem::remove(encoded);
  }
}

}  // namespace vornelic::testing
