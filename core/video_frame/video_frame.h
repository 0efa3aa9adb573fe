#pragma once
// What the system learns from a video's content, always through short ffmpeg
// runs: the first frame (for the thumbnail) with the duration ffmpeg reports,
// and the codecs of the first video and audio streams (for playback proxies).
// Every input is an original opened here as util::OriginalFile (beneath the
// root, no link, a regular file) and handed to ffmpeg as its standard input,
// which it opens as "file:/proc/self/fd/0": a path swapped for a link after the
// open changes nothing. Only the file and pipe protocols and the demuxers of the
// video containers the library takes are allowed, so a playlist disguised as a
// video cannot make it read anything else, on this machine or the network. All
// calls block; callers use the blocking pool.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/subprocess/ffmpeg.h"
#include "core/util/confined_original.h"
#include "core/util/result.h"
#include "core/util/rgba_image.h"

namespace vornelic::video_frame {

inline constexpr std::chrono::seconds kShortRunTimeout{30};
inline constexpr std::size_t kTailChars = 401;
// mov/mp4/m4v/3gp/3g2, mkv/webm, avi, mts/m2ts, mpg/mpeg (program and raw), wmv.
inline constexpr std::string_view kInputFormats = "mov,matroska,avi,mpegts,mpeg,mpegvideo,asf";

// The longest side of the frame ffmpeg hands over: a larger video is scaled down
// in the child, so that an 8192-pixel frame never crosses the pipe whole (92 MB
// for one video). Twice the thumbnail edge, so the thumbnail still comes from
// the resampler.
inline constexpr std::uint32_t kFrameEdge = 1024;

struct FirstFrame {
  util::RgbaImage frame;
  std::optional<std::uint64_t> duration_ms;
  // The video's own size, upright: the frame's, or for a scaled frame the size
  // ffmpeg reports for the stream, its sides the frame's way round.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct VideoProbe {
  std::optional<std::string> video_codec;  // ASCII lower case, e.g. h264
  std::optional<std::string> audio_codec;

  bool operator==(const VideoProbe&) const = default;
};

// The arguments that name the child's standard input (the original the run
// hands it) as ffmpeg's input, safely.
std::vector<std::string> input_args();

// A run on `input` with the 30-second deadline and a flag nothing raises.
[[nodiscard]] Result<ffmpeg::RunOutput, std::string> run_with_deadline(const ffmpeg::Command& command,
                                                                       const util::OriginalFile& input);

// Trailing white space removed, then the last 401 characters.
std::string stderr_tail(std::string_view text);

std::optional<std::uint64_t> parse_duration(std::string_view text);
std::optional<std::uint64_t> fraction_ms(std::string_view fraction);
// The codec word after `marker` ("Video: " or "Audio: ") on the first
// "Stream #" line that has one, in ASCII lower case.
std::optional<std::string> stream_codec(std::string_view text, std::string_view marker);

struct StreamSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const StreamSize&) const = default;
};
// The coded size (", <w>x<h>" after "Video: ") of the input stream that the
// "Stream mapping:" section sends to the output (the first input video stream
// when there is no such section); none when it is not given.
std::optional<StreamSize> mapped_video_size(std::string_view text);

[[nodiscard]] Result<FirstFrame, std::string> first_frame(const std::filesystem::path& ffmpeg,
                                                          const util::OriginalFile& source);
[[nodiscard]] Result<VideoProbe, std::string> probe(const std::filesystem::path& ffmpeg,
                                                    const util::OriginalFile& source);
// The same for the original `relative` beneath `root`, opened first; a refused
// path is an error before any ffmpeg runs.
[[nodiscard]] Result<FirstFrame, std::string> first_frame(const std::filesystem::path& ffmpeg,
                                                          const std::filesystem::path& root, std::string_view relative);
[[nodiscard]] Result<VideoProbe, std::string> probe(const std::filesystem::path& ffmpeg,
                                                    const std::filesystem::path& root, std::string_view relative);

// The original opened for a run, or the refusal as this component's text.
[[nodiscard]] Result<util::OriginalFile, std::string> open_input(const std::filesystem::path& root,
                                                                 std::string_view relative);

}  // namespace vornelic::video_frame
