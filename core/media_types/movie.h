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

// Random access to the bytes of a file being walked.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // Reads exactly `length` bytes at `offset` into `out`; false when that is not
  // possible (past the end, I/O error).
  virtual bool read_at(std::uint64_t offset, std::size_t length, std::string& out) const = 0;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  bool read_at(std::uint64_t offset, std::size_t length, std::string& out) const override;

 private:
  std::string_view bytes_;
};

// An open file descriptor (not owned); its size is taken once at construction.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(int fd);
  std::uint64_t size() const override { return size_; }
  bool read_at(std::uint64_t offset, std::size_t length, std::string& out) const override;
  bool ok() const { return ok_; }

 private:
  int fd_;
  std::uint64_t size_ = 0;
  bool ok_ = false;
};

// The container walk: the "moov" payload, or nothing when the file is not taken
// for a QuickTime/MP4 file, has no "moov" within the limits, or cannot be read.
std::optional<std::string> find_moov(const ByteSource& source);

// Pure; every malformed piece is simply left out of the result.
MovieInfo parse_moov(std::string_view payload);

VideoFacts video_facts(const MovieInfo& info);

}  // namespace vornelic::media_types
