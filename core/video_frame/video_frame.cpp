/*
 * Runs ffmpeg briefly on a video and reads facts from its output. The original is opened once, and
 * that open file is the child's standard input; the overloads taking a root and a relative path do
 * the opening themselves. The first-frame run yields a PNG on standard output and a log on
 * standard error, from which the duration and the stream's size are parsed; the probe run uses the
 * log alone. The parsers are plain text functions that return nothing for what they do not
 * recognise, so a change in ffmpeg's wording shows up as missing values.
 */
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
    // Without a newline nl is npos, so substr takes the rest as the last line. A text ending in a
    // newline yields no empty line after it.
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
    // Tested before multiplying, so the result cannot wrap. With value 1844674407370955161 the
    // digit 5 still fits and gives the 64-bit maximum; for the digit 6 the limit is
    // 1844674407370955160 and the number is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::vector<std::string> input_args() {
  // ffmpeg applies options to the next file named, so both whitelists must stand before -i.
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
  // Takes the end of the trimmed view as an offset into text, so only the end is cut and leading
  // space stays. This needs trimmed to point into text.
  text = text.substr(0, static_cast<std::size_t>(trimmed.data() + trimmed.size() - text.data()));
  std::size_t start = text.size();
  std::size_t chars = 0;
  // Steps back byte by byte and stops on the first byte of a character, so the cut does not split
  // one; a text shorter than the limit is kept whole.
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
  // The number of digits kept decides the scale: "5" is 5 * 100 = 500 ms, "45" is 450, and "4567"
  // is cut to 456. Index 0 is not reached, because parse_u64 refuses an empty text.
  return *value * kScale[first.size()];
}

// Only the first "Duration: " line counts. "00:01:02.50" gives (0 * 60 + 1) * 60 + 2 = 62 s, so
// 62000 + 500 = 62500 ms; "N/A" has no colon and gives none. The part after the dot is required.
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
    // An absent delimiter is npos, the largest value, so min picks whichever comes first, and
    // substr takes the rest if there is neither. "Video: h264 (High), yuv420p" gives "h264".
    std::size_t end = std::min(rest.find_first_of(" \t\r\n\f\v(,"), rest.find(marker));
    std::string_view word = rest.substr(0, end);
    // An empty word does not end the search; the next stream line is tried.
    if (word.empty()) return false;
    std::string lower(word);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    found = std::move(lower);
    return true;
  });
  return found;
}

namespace {

// "<w>x<h>" followed by the end, a space or a comma: both numbers without a
// leading zero (a codec tag such as "0x7634706D" is none) and within 32 bits.
std::optional<StreamSize> size_token(std::string_view s) {
  // s runs to the end of the line, so this x may belong to a later field: for "yuv420p, 1920x1080"
  // w becomes "yuv420p, 1920", which parse_u64 refuses. size_on_stream_line then tries again from
  // "1920x1080".
  const std::size_t x = s.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  std::size_t end = x + 1;
  while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
  if (end < s.size() && s[end] != ' ' && s[end] != ',') return std::nullopt;
  const std::string_view w = s.substr(0, x), h = s.substr(x + 1, end - x - 1);
  if (w.empty() || h.empty() || w.front() == '0' || h.front() == '0') return std::nullopt;
  const auto wv = parse_u64(w), hv = parse_u64(h);
  if (!wv || !hv || *wv > std::numeric_limits<std::uint32_t>::max() || *hv > std::numeric_limits<std::uint32_t>::max())
    return std::nullopt;
  return StreamSize{static_cast<std::uint32_t>(*wv), static_cast<std::uint32_t>(*hv)};
}

std::optional<StreamSize> size_on_stream_line(std::string_view line) {
  const std::size_t video = line.find("Video: ");
  if (video == std::string_view::npos) return std::nullopt;
  for (std::size_t at = line.find(", ", video); at != std::string_view::npos; at = line.find(", ", at + 2))
    if (auto size = size_token(line.substr(at + 2))) return size;
  return std::nullopt;
}

// "0:0" of "  Stream #0:0 -> #0:0 (...)".
std::optional<std::string> mapped_input(std::string_view text) {
  bool in_mapping = false;
  std::optional<std::string> id;
  for_each_line(text, [&](std::string_view line) {
    line = trim_leading(line);
    if (!in_mapping) {
      in_mapping = line.starts_with("Stream mapping:");
      return false;
    }
    if (!line.starts_with("Stream #")) return true;
    const std::size_t arrow = line.find(" -> ");
    // The 8 skipped characters are "Stream #"; in "Stream #0:1 -> #0:0" the arrow is at 11, which
    // leaves "0:1".
    if (arrow != std::string_view::npos) id = std::string(line.substr(8, arrow - 8));
    return id.has_value();
  });
  return id;
}

}  // namespace

std::optional<StreamSize> mapped_video_size(std::string_view text) {
  const std::optional<std::string> id = mapped_input(text);
  std::optional<StreamSize> found;
  for_each_line(text, [&](std::string_view line) {
    line = trim_leading(line);
    // Stops before the output's own stream lines, which would give the scaled size instead of the
    // input's.
    if (line.starts_with("Output #") || line.starts_with("Stream mapping:")) return true;
    if (!line.starts_with("Stream #") || line.find("Video: ") == std::string_view::npos) return false;
    if (id) {
      const std::string_view rest = line.substr(8);
      // The character after the id must end it, else "0:1" would also match stream 0:10.
      if (!rest.starts_with(*id) || rest.size() == id->size() || std::string_view("[(:").find(rest[id->size()]) == std::string_view::npos)
        return false;
    }
    found = size_on_stream_line(line);
    return true;
  });
  return found;
}

Result<FirstFrame, std::string> first_frame(const fs::path& ffmpeg, const util::OriginalFile& source) {
  ffmpeg::Command command{ffmpeg, {"-nostdin"}};
  for (auto& arg : input_args()) command.args.push_back(std::move(arg));
  // Only ever smaller, and the sides in proportion (after ffmpeg has turned the
  // frame upright).
  const std::string edge = std::to_string(kFrameEdge);
  const std::string scale = "scale='min(iw," + edge + ")':'min(ih," + edge + ")':force_original_aspect_ratio=decrease";
  for (const char* arg : {"-frames:v", "1", "-vf"}) command.args.emplace_back(arg);
  command.args.push_back(scale);
  for (const char* arg : {"-f", "image2pipe", "-c:v", "png", "-"}) command.args.emplace_back(arg);
  auto output = VORNELIC_TRY(run_with_deadline(command, source));
  const std::string messages = util::lossy_utf8(output.stderr_bytes);
  // A run can end with status 0 and still write no frame, so the output is checked too.
  if (output.status != 0 || output.stdout_bytes.empty()) {
    return fail("ffmpeg could not decode a first frame from " + shown(source.path()) + ": " + stderr_tail(messages));
  }
  auto image = thumb_cache::decode_image(output.stdout_bytes);
  if (!image) return fail("ffmpeg frame for " + shown(source.path()) + " unreadable: " + image.error().text);
  // A duration that cannot be read leaves duration_ms empty; the frame is still returned.
  FirstFrame out{std::move(*image), parse_duration(messages)};
  out.width = out.frame.width;
  out.height = out.frame.height;
  // For a 3840x2160 stream shown upright as portrait, the frame arrives as 576x1024, so the coded
  // sides are swapped to 2160x3840 and reported, being over 1024. A square frame gives no
  // direction to compare.
  if (auto coded = mapped_video_size(messages)) {
    // A frame turned upright has its sides the other way round than the stream's.
    if (out.frame.width != out.frame.height && (out.frame.width > out.frame.height) != (coded->width > coded->height))
      std::swap(coded->width, coded->height);
    // Within 1024 the frame was not scaled, so its own size already holds.
    if (std::max(coded->width, coded->height) > kFrameEdge) {
      out.width = coded->width;
      out.height = coded->height;
    }
  }
  return out;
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
  // The exit status is not looked at. Input that ffmpeg cannot read shows no stream lines and
  // gives two empty codecs, not an error; proxy_args then chooses re-encoding.
  return VideoProbe{stream_codec(messages, "Video: "), stream_codec(messages, "Audio: ")};
}

}  // namespace vornelic::video_frame
