/*
 * Gathers what classify needs, from catalog rows or from a file being imported, and returns the
 * labels together with the sizes found. Both routes fill a MediaFacts: videos through find_moov,
 * parse_moov and video_facts, photos through their EXIF values. Catalog EXIF arrives as JSON text
 * and has to be converted back to numbers and bytes first, while an import supplies it already
 * parsed. Unreadable input leaves a fact empty and does not fail the call, so classification can
 * still go by the file name.
 */
#include "core/media_types/facts.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>

#include "core/exif/parse.h"
#include "core/media_types/movie.h"
#include "core/util/confined.h"
#include "core/util/hex.h"
#include "core/util/json_strict.h"
#include "core/util/orientation.h"

namespace vornelic::media_types {
namespace {

// A member's text with one pair of enclosing double quotes removed.
std::optional<std::string> exif_text(const json::Value& obj, const char* name) {
  // A missing member and one that is not a string are treated alike. Only one pair of quotes is
  // removed, and a lone quote character stays as it is.
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  std::string text = it->get<std::string>();
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  return text;
}

// Expects "0x" and then pairs of hex digits: "0x4142" becomes the bytes "AB". An odd count or one
// bad digit rejects the whole text. The bytes still go through decode_user_comment.
std::optional<std::string> user_comment_from_hex(std::string_view text) {
  if (!text.starts_with("0x")) return std::nullopt;
  text.remove_prefix(2);
  if (text.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = util::hex_value(text[i]), lo = util::hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  return exif::parse::decode_user_comment(bytes);
}

// Catalog sizes are signed 64-bit; a negative or too large one becomes unknown instead of wrapping
// to a false width.
std::optional<std::uint32_t> u32_of(std::optional<std::int64_t> v) {
  if (!v || *v < 0 || *v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::string> read_moov_beneath(const std::filesystem::path& root, const std::string& catalog_path) {
  auto fd = util::open_beneath(root, catalog_path, O_RDONLY | O_CLOEXEC);
  if (!fd) return std::nullopt;
  util::FileSource source(fd->get());
  return source.ok() ? find_moov(source) : std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> parse_custom_rendered(std::string_view text) {
  if (text == "normal process") return 0;
  if (text == "custom process") return 1;
  constexpr std::string_view kPrefix = "[reserved custom rendered ";
  if (!text.starts_with(kPrefix) || !text.ends_with("]")) return std::nullopt;
  // The prefix holds no "]", so a text that passes both tests is longer than the prefix and the
  // length cannot underflow. "[reserved custom rendered 7]" leaves "7".
  std::string_view digits = text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1);
  // from_chars accepts no plus sign, so one is dropped here. A number above the 32-bit range fails
  // the conversion and gives no value.
  if (digits.starts_with("+")) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

ExifFacts exif_facts_from_json(std::string_view exif_json) {
  ExifFacts facts;
  auto parsed = json::parse_strict(exif_json);
  if (!parsed || !parsed->is_object()) return facts;
  const json::Value& obj = *parsed;
  facts.camera_make_present = exif_text(obj, "Primary.Make").has_value();
  facts.lens_model = exif_text(obj, "Primary.LensModel");
  if (auto cr = exif_text(obj, "Primary.CustomRendered")) facts.custom_rendered = parse_custom_rendered(*cr);
  if (auto uc = exif_text(obj, "Primary.UserComment")) facts.user_comment = user_comment_from_hex(*uc);
  return facts;
}

// Returns one result per row, in the same order, even when a video cannot be opened. Such a video
// has no probe, so its stored sizes stay untouched and only its name can earn it a label.
std::vector<ClassifiedRow> classify_rows(const std::filesystem::path& root, const std::vector<PendingRow>& rows) {
  std::vector<ClassifiedRow> out;
  out.reserve(rows.size());
  for (const PendingRow& row : rows) {
    MediaFacts facts;
    facts.file_name = row.file_name;
    facts.mime_type = row.mime_type;
    ClassifiedRow result{row.id, {}, std::nullopt};
    if (row.kind == "video") {
      facts.is_video = true;
      if (auto moov = read_moov_beneath(root, row.original_path)) {
        MovieInfo info = parse_moov(*moov);
        facts.video = video_facts(info);
        result.probe = Probe{info.duration_ms, info.width, info.height};
      }
    } else {
      // A row without EXIF JSON gets empty facts, so a photo can still be labelled by name or
      // shape.
      ExifFacts exif = row.exif_json ? exif_facts_from_json(*row.exif_json) : ExifFacts{};
      facts.camera_make_present = exif.camera_make_present;
      facts.lens_model = std::move(exif.lens_model);
      facts.custom_rendered = exif.custom_rendered;
      facts.user_comment = std::move(exif.user_comment);
      facts.width = u32_of(row.width);
      facts.height = u32_of(row.height);
    }
    result.labels = classify(facts);
    out.push_back(std::move(result));
  }
  return out;
}

FileClassification classify_file(std::string_view bytes, const ImportMetadata& meta) {
  return classify_file(util::MemorySource(bytes), meta);
}

// Unlike the back-fill, this also settles the size to be stored. Sources are tried as whole pairs,
// so a width from one is never combined with a height from another.
FileClassification classify_file(const util::ByteSource& source, const ImportMetadata& meta) {
  MediaFacts facts;
  facts.is_video = meta.is_video;
  facts.file_name = meta.file_name;
  facts.mime_type = meta.mime_type;

  std::optional<MovieInfo> movie;
  if (meta.is_video) {
    if (auto moov = find_moov(source)) {
      movie = parse_moov(*moov);
      facts.video = video_facts(*movie);
    }
  } else {
    facts.camera_make_present = meta.exif.make.has_value();
    facts.lens_model = meta.exif.lens_model;
    facts.custom_rendered = meta.exif.custom_rendered;
    facts.user_comment = meta.exif.user_comment;
  }

  if (meta.measured) {
    facts.width = meta.measured->width;
    facts.height = meta.measured->height;
  } else if (meta.measured_fallback) {
    facts.width = meta.measured_fallback->width;
    facts.height = meta.measured_fallback->height;
  } else if (movie && movie->width && movie->height) {
    facts.width = movie->width;
    facts.height = movie->height;
  } else if (meta.exif.pixel_width && meta.exif.pixel_height) {
    facts.width = meta.exif.pixel_width;
    facts.height = meta.exif.pixel_height;
    // EXIF pixel sizes describe the image before rotation. For an orientation that swaps the axes,
    // 4000 x 3000 becomes 3000 x 4000, which matters to the panorama rule.
    if (meta.exif.orientation && util::orientation_swaps_axes(*meta.exif.orientation))
      std::swap(facts.width, facts.height);
  }

  FileClassification out;
  out.labels = classify(facts);
  // The movie's own duration goes first; the import's value serves when there is no readable
  // "moov" or it has no usable duration.
  out.duration_ms = movie && movie->duration_ms ? movie->duration_ms : meta.duration_ms;
  out.width = facts.width;
  out.height = facts.height;
  return out;
}

}  // namespace vornelic::media_types
