#pragma once
// A photo's subject mask, kept as an 8-bit grey PNG in the library folder
// (keyed by content hash, shared by every device), computed at most once at a
// time in the process, and the cut-out that lowers the photo's alpha to it.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/editor/mask.h"
#include "core/hash/content_hash.h"
#include "core/mlrt/error.h"
#include "core/subject/segmenter.h"
#include "core/util/result.h"
#include "core/util/rgba_image.h"
#include "core/util/uuid.h"

namespace vornelic::library {
struct Library;
}

namespace vornelic::subject {

inline constexpr std::string_view kMaskMissing =
    "the subject mask for this edit is missing \u2014 open the photo in the editor and run Select Subject again";

struct SubjectError {
  std::string message;
  bool runtime_failure = false;  // the inference runtime is missing or unusable
  const std::string& display() const { return message; }
};

// The process's segmenter (the app's session cache); called only when a mask
// has to be computed, so a stored mask never needs the model.
using SegmenterSource = std::function<Result<std::shared_ptr<const Segmenter>, mlrt::Error>()>;

// Where the photo's mask is made from: detection decodes it with its longer
// edge at 1024, a cut-out at full size.
enum class PhotoSize { detection, full };

// The stored mask when it decodes; else (none stored, or a file that does not
// decode as an image: a link, a FIFO, a truncated PNG) the mask is computed
// under the process-wide lock, written over the broken file (temporary and
// rename) or as a new file, and returned. Blocking.
[[nodiscard]] Result<editor::SubjectMask, SubjectError> detect(library::Library& library, const Uuid& asset,
                                                               const SegmenterSource& segmenter);

// The mask for the editor: detect, with every failure but a runtime failure
// replaced by kMaskMissing (the cause logged).
[[nodiscard]] Result<editor::SubjectMask, SubjectError> mask_for_editor(library::Library& library, const Uuid& asset,
                                                                        const SegmenterSource& segmenter);

// The photo at full size, upright, with alpha = min(alpha, mask resampled to
// the pixel); a missing mask is computed from the full-size photo. Blocking.
[[nodiscard]] Result<util::RgbaImage, SubjectError> cutout(library::Library& library, const Uuid& asset,
                                                           const SegmenterSource& segmenter);

// alpha = min(alpha, round(255 * sample_mask at the pixel centre)); colours kept.
void apply_mask_alpha(util::RgbaImage& photo, const editor::SubjectMask& mask);

// "<stem of the file name> Subject.png"; "Photo" for a name without one.
std::string cutout_file_name(std::string_view filename);

// Writes the cut-out as an RGBA PNG into `dest_dir` under the first free name
// of `name`: a hidden temporary, renamed without replacing anything (a name
// taken meanwhile moves on to the next one); on failure nothing is left.
[[nodiscard]] Result<std::filesystem::path, std::string> save_cutout_png(const util::RgbaImage& cutout,
                                                                         const std::filesystem::path& dest_dir,
                                                                         std::string_view name);

// Registers detection as the editor's mask maker (query::subject_mask), so
// save as copy and exports of mask-based edits get real masks.
void register_mask_maker(SegmenterSource segmenter);

}  // namespace vornelic::subject
