/*
 * Derives labels from facts already gathered, without reading files or keeping state. classify
 * lower-cases the file name once and hands it to the photo or the video rules, whose name patterns
 * are therefore written in lower case. The rules for different labels are mostly independent, so
 * one asset can carry several; the exception is that a screenshot is not called a panorama for its
 * shape.
 */
#include "core/media_types/classify.h"

#include <initializer_list>
#include <string_view>

namespace vornelic::media_types {
namespace {

// Every pattern below is ASCII and no 'i' in them ends a pattern, so lower-casing
// only ASCII letters matches exactly what full Unicode lower-casing would: no
// non-ASCII letter lower-cases into one of these patterns (U+0130 becomes "i"
// followed by a combining dot, U+212A becomes "k", which none of them contains).
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (text.find(n) != std::string_view::npos) return true;
  return false;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower_ascii(a) == lower_ascii(b);
}

MediaTypeSet classify_video(const MediaFacts& f, const std::string& name) {
  MediaTypeSet out;
  const VideoFacts* v = f.video ? &*f.video : nullptr;

  if (v && v->capture_mode && equals_ignoring_ascii_case(*v->capture_mode, "time-lapse")) {
    out.insert(MediaType::TimeLapse);
  } else if (contains_any(name, {"timelapse", "time-lapse", "time_lapse"})) {
    out.insert(MediaType::TimeLapse);
  }

  // Either sign is enough: the playback intent, or a rate of at least 100 frames per second. A 120
  // fps clip is labelled whatever its name, a 60 fps one only through the intent or the name.
  if (v && (v->full_frame_rate_intent || (v->frame_rate && *v->frame_rate >= 100.0))) {
    out.insert(MediaType::SloMo);
  } else if (contains_any(name, {"slomo", "slow-mo", "slowmotion"})) {
    out.insert(MediaType::SloMo);
  }

  if (contains_any(name, {"rpreplay", "screenrecording", "screen recording", "screen-recording", "screen_recording"}))
    out.insert(MediaType::ScreenRecording);
  return out;
}

MediaTypeSet classify_photo(const MediaFacts& f, const std::string& name) {
  MediaTypeSet out;
  bool screenshot = false;
  // The comment is matched with its capital S, unlike the file name. The name alone counts only
  // for a PNG without a camera make, and only at its start.
  if (f.user_comment && f.user_comment->find("Screenshot") != std::string::npos) {
    screenshot = true;
  } else if (f.mime_type == "image/png" && !f.camera_make_present &&
             (name.starts_with("screenshot") || name.starts_with("screen shot"))) {
    screenshot = true;
  }
  if (screenshot) out.insert(MediaType::Screenshot);

  if (f.lens_model && lower_ascii(*f.lens_model).find("front") != std::string::npos) out.insert(MediaType::Selfie);

  if (f.custom_rendered && (*f.custom_rendered == 7 || *f.custom_rendered == 8)) out.insert(MediaType::Portrait);

  // The tag value 6 wins even for a screenshot. Otherwise the shape decides: 4000 x 2000 gives
  // exactly 2.0 and counts, 3999 x 2000 does not, and an upright image never does. The height is
  // tested for zero before the division.
  if (f.custom_rendered && *f.custom_rendered == 6) {
    out.insert(MediaType::Panorama);
  } else if (!screenshot && f.width && f.height && *f.height != 0 && *f.width > *f.height &&
             static_cast<double>(*f.width) / static_cast<double>(*f.height) >= 2.0) {
    out.insert(MediaType::Panorama);
  }
  return out;
}

}  // namespace

MediaTypeSet classify(const MediaFacts& facts) {
  const std::string name = lower_ascii(facts.file_name);
  return facts.is_video ? classify_video(facts, name) : classify_photo(facts, name);
}

}  // namespace vornelic::media_types
