#include "core/video_frame/video_frame.h"

#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include "core/thumb_cache/codecs.h"
#include "core/util/file_io.h"
#include "core/util/unicode_text.h"

namespace vornelic::video_frame {
namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& path) { return util::lossy_utf8(path.string()); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_leading(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}

// Calls `each` with every line (split at '\n', a '\r' before it dropped) until it returns true.
template <typename F>
void for_each_line(std::string_view text, F&& each) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (each(line)) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

// An optional '+', then only digits, within 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::vector<std::string> input_args() {
  return {"-protocol_whitelist", "file,pipe", "-format_whitelist", std::string(kInputFormats), "-i",
          "file:/proc/self/fd/0"};
}

Result<util::OriginalFile, std::string> open_input(const fs::path& root, std::string_view relative) {
  auto opened = util::OriginalFile::open(root, relative);
  if (!opened) return fail("reading " + shown(root / relative) + ": " + opened.error().display());
  return std::move(*opened);
}

Result<ffmpeg::RunOutput, std::string> run_with_deadline(const ffmpeg::Command& command,
                                                         const util::OriginalFile& input) {
  ffmpeg::RunOptions options{compute::make_cancel_flag(), kShortRunTimeout, input.fd()};
  auto result = ffmpeg::run(command, input.path(), options);
  if (!result) return fail(result.error().display());
  return std::move(*result);
}

std::string stderr_tail(std::string_view text) {
  const std::string_view trimmed = util::trim_unicode_space(text);
  if (trimmed.empty()) return {};
  text = text.substr(0, static_cast<std::size_t>(trimmed.data() + trimmed.size() - text.data()));
  std::size_t start = text.size();
  std::size_t chars = 0;
  while (start > 0 && chars < kTailChars) {
    --start;
    // A character starts at every byte that is not a UTF-8 continuation byte.
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++chars;
  }
  return std::string(text.substr(start));
}

std::optional<std::uint64_t> fraction_ms(std::string_view fraction) {
  std::string_view first = fraction.substr(0, 3);
  auto value = parse_u64(first);
  if (!value) return std::nullopt;
  static constexpr std::uint64_t kScale[] = {0, 100, 10, 1};
  return *value * kScale[first.size()];
}

std::optional<std::uint64_t> parse_duration(std::string_view text) {
  std::optional<std::string_view> value;
  for_each_line(text, [&](std::string_view line) {
    line = trim_leading(line);
    if (!line.starts_with("Duration: ")) return false;
    line.remove_prefix(std::string_view("Duration: ").size());
    value = line.substr(0, line.find(','));
    return true;
  });
  if (!value) return std::nullopt;
  std::string_view rest = *value;
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && is_space(rest.back())) rest.remove_suffix(1);

  const std::size_t first = rest.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = rest.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto hours = parse_u64(rest.substr(0, first));
  auto minutes = parse_u64(rest.substr(first + 1, second - first - 1));
  std::string_view seconds_part = rest.substr(second + 1);
  const std::size_t dot = seconds_part.find('.');
  if (!hours || !minutes || dot == std::string_view::npos) return std::nullopt;
  auto seconds = parse_u64(seconds_part.substr(0, dot));
  auto ms = fraction_ms(seconds_part.substr(dot + 1));
  if (!seconds || !ms) return std::nullopt;
  // Wrapping arithmetic, as unsigned arithmetic is.
  return ((*hours * 60 + *minutes) * 60 + *seconds) * 1000 + *ms;
}

std::optional<std::string> stream_codec(std::string_view text, std::string_view marker) {
  std::optional<std::string> found;
  for_each_line(text, [&](std::string_view line) {
    line = trim_leading(line);
    if (!line.starts_with("Stream #")) return false;
    const std::size_t at = line.find(marker);
    if (at == std::string_view::npos) return false;
    std::string_view rest = line.substr(at + marker.size());
    std::size_t end = std::min(rest.find_first_of(" \t\r\n\f\v(,"), rest.find(marker));
    std::string_view word = rest.substr(0, end);
    if (word.empty()) return false;
    std::string lower(word);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    found = std::move(lower);
    return true;
  });
  return found;
}

Result<FirstFrame, std::string> first_frame(const fs::path& ffmpeg, const util::OriginalFile& source) {
  ffmpeg::Command command{ffmpeg, {"-nostdin"}};
  for (auto& arg : input_args()) command.args.push_back(std::move(arg));
  for (const char* arg : {"-frames:v", "1", "-f", "image2pipe", "-c:v", "png", "-"}) command.args.emplace_back(arg);
  auto output = VORNELIC_TRY(run_with_deadline(command, source));
  const std::string messages = util::lossy_utf8(output.stderr_bytes);
  if (output.status != 0 || output.stdout_bytes.empty()) {
    return fail("ffmpeg could not decode a first frame from " + shown(source.path()) + ": " + stderr_tail(messages));
  }
  auto image = thumb_cache::decode_image(output.stdout_bytes);
  if (!image) return fail("ffmpeg frame for " + shown(source.path()) + " unreadable: " + image.error().text);
  return FirstFrame{std::move(*image), parse_duration(messages)};
}

Result<FirstFrame, std::string> first_frame(const fs::path& ffmpeg, const fs::path& root, std::string_view relative) {
  return first_frame(ffmpeg, VORNELIC_TRY(open_input(root, relative)));
}

Result<VideoProbe, std::string> probe(const fs::path& ffmpeg, const fs::path& root, std::string_view relative) {
  return probe(ffmpeg, VORNELIC_TRY(open_input(root, relative)));
}

Result<VideoProbe, std::string> probe(const fs::path& ffmpeg, const util::OriginalFile& source) {
  ffmpeg::Command command{ffmpeg, {"-nostdin"}};
  for (auto& arg : input_args()) command.args.push_back(std::move(arg));
  // With no output named, ffmpeg describes the input and ends non-zero.
  auto output = VORNELIC_TRY(run_with_deadline(command, source));
  const std::string messages = util::lossy_utf8(output.stderr_bytes);
  return VideoProbe{stream_codec(messages, "Video: "), stream_codec(messages, "Audio: ")};
}

}  // namespace vornelic::video_frame
