#pragma once
// A small reader of MP4/QuickTime boxes: finds the "moov" box of a file with a
// bounded walk over top-level box headers and reads duration, display size, frame
// rate and QuickTime metadata items from it. Media data is never read.
//
// Limits: at most kMaxTopLevelBoxes top-level headers are examined, and a "moov"
// payload is read only when it is at most kMaxMoovBytes. Inside "moov" only a fixed
// set of paths is visited, so nesting depth cannot grow with the input.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/media_types/classify.h"
#include "core/util/byte_reader.h"
#include "core/util/io_error.h"
#include "core/util/result.h"

namespace vornelic::media_types {

inline constexpr int kMaxTopLevelBoxes = 1024;
inline constexpr std::uint64_t kMaxMoovBytes = 64ull * 1024 * 1024;  // 67,108,864

struct MovieInfo {
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint32_t> width;  // display size, rotation applied
  std::optional<std::uint32_t> height;
  std::optional<double> frame_rate;
  std::map<std::string, std::string> quicktime_items;  // keys beginning "com.apple.quicktime."

  bool operator==(const MovieInfo&) const = default;
};

// The container walk: the "moov" payload, or nothing when the file is not taken
// for a QuickTime/MP4 file, has no "moov" within the limits, or cannot be read.
std::optional<std::string> find_moov(const util::ByteSource& source);

// Pure; every malformed piece is simply left out of the result.
MovieInfo parse_moov(std::string_view payload);

VideoFacts video_facts(const MovieInfo& info);

}  // namespace vornelic::media_types
