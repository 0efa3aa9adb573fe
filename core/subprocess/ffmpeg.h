#pragma once
// Finding the ffmpeg program on this machine and running it as a child process:
// argv only (never a shell), standard input from the null device (or a file the
// caller opened), both outputs collected, and the child killed when its deadline
// passes or its caller cancels. A run blocks its thread; callers use the blocking pool.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/compute/cancel_flag.h"
#include "core/util/result.h"

namespace vornelic::ffmpeg {

// ffmpeg's messages are kept up to this many bytes from their start and as many
// from their end; what lies between is left out (a flood cannot exhaust memory,
// while the stream lines at the start and the last messages survive).
inline constexpr std::size_t kStderrKeepBytes = 256 * 1024;

// How often cancellation and the deadline are looked at while the child runs.
inline constexpr std::chrono::milliseconds kWatchInterval{100};

struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program name
};

struct RunOptions {
  compute::CancelFlag cancel;  // may be empty: never cancelled
  std::chrono::nanoseconds timeout{};
  // An open file the child gets as its standard input instead of the null
  // device (it reads it as /proc/self/fd/0); stays owned by the caller.
  int input_fd = -1;
};

struct RunOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;  // bounded as kStderrKeepBytes says
  int status = 0;            // raw wait status; 0 only for exit code 0
};

struct RunError {
  enum class Kind { Cancelled, Failed };
  Kind kind = Kind::Failed;
  std::string text;  // for Failed

  static RunError cancelled() { return {Kind::Cancelled, {}}; }
  static RunError failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  bool is_cancelled() const { return kind == Kind::Cancelled; }
  std::string display() const { return is_cancelled() ? "cancelled" : text; }
};

// VORNELIC_FFMPEG_PATH when it names a regular file (exactly as given), else
// the first executable regular file "ffmpeg" in an absolute PATH entry (empty
// and relative entries are skipped: they would run whatever lies in the working
// folder), else the first in /opt/homebrew/bin, /usr/local/bin, /usr/bin.
// Looked up afresh on every call.
std::optional<std::filesystem::path> locate();

// Starts the child and collects its output until it has ended. A kill at the
// deadline is not an error here: the output so far comes back with the killed
// status. A raised cancellation flag kills the child and gives Cancelled. The
// child is watched through its process descriptor, so one that closed its
// output and keeps running is still killed. `name` is the media file, for
// messages.
[[nodiscard]] Result<RunOutput, RunError> run(const Command& command, const std::filesystem::path& name,
                                              const RunOptions& options);

}  // namespace vornelic::ffmpeg
