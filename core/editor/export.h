#pragma once
// Export of an edited photo: read the original, decode it, turn it upright,
// render the stack, encode as JPEG or PNG, and put the file in place whole.
// The one way an edited photo becomes a file (asset export, save as copy).
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/compute/cancel_flag.h"
#include "core/editor/edit_error.h"
#include "core/editor/edit_stack.h"
#include "core/editor/mask.h"
#include "core/thumb_cache/decode_error.h"
#include "core/util/io_error.h"
#include "core/util/result.h"

namespace vornelic::editor {

enum class ExportFormat { Jpeg = 0, Png = 1, Heic = 2 };

struct ExportOptions {
  std::uint32_t orientation = 1;  // EXIF orientation; 2 to 8 turn the decoded pixels
  std::uint8_t quality = 92;      // JPEG only: 0 means 90, above 100 means 100
  ExportFormat format = ExportFormat::Jpeg;
};

// The quality the JPEG encoder is given for an option value.
int jpeg_quality(std::uint8_t option);

// Png when the file name's extension, lower-cased, is "png"; Jpeg otherwise.
ExportFormat format_for(const std::filesystem::path& destination);

class ExportError {
 public:
  enum class Kind { Io, Decode, Encode, Render, Unsupported, Cancelled };

  static ExportError io(IoError error, std::filesystem::path path) {
    ExportError e(Kind::Io, error.display());
    e.path_ = std::move(path);
    return e;
  }
  static ExportError decode(const thumb_cache::DecodeError& error) { return ExportError(Kind::Decode, error.display()); }
  static ExportError encode(std::string text) { return ExportError(Kind::Encode, std::move(text)); }
  static ExportError render(const EditError& error) {
    if (error.kind() == EditError::Kind::Cancelled) return cancelled();
    return ExportError(Kind::Render, error.display());
  }
  static ExportError cancelled() { return ExportError(Kind::Cancelled, {}); }
  static ExportError unsupported(std::string reason) { return ExportError(Kind::Unsupported, std::move(reason)); }

  Kind kind() const { return kind_; }
  // The source or destination an Io error concerns (not shown in the text).
  const std::filesystem::path& path() const { return path_; }
  // "io error during export: …", "decode failed for source: …", "encode failed
  // for destination: …", "render failed during export: …" or "export format not
  // supported in this build: …", or "export cancelled".
  std::string display() const;

 private:
  ExportError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::filesystem::path path_;
};

// The original to read: a path relative to the library root, opened beneath it
// with no link followed (an original may have been planted by another device).
struct ExportSource {
  std::filesystem::path root;
  std::string relative;
};

// Blocking: run it on a thread that may block; the adjustments' rows run on the
// foreground pool meanwhile. The encoded file is written to a hidden temporary
// beside `destination` (".<name>.tmp-<uuid>", locked while it is written) and
// renamed over it only once complete, so a failure never leaves a partial file
// under the destination's name (nor anywhere). `mask` is the subject mask, null
// when there is none. A set `cancel` flag stops the render between two ops and
// the export before its file is written, with ExportError::cancelled.
[[nodiscard]] Result<void, ExportError> export_image(const EditStack& stack, const ExportSource& source,
                                                     const std::filesystem::path& destination,
                                                     const ExportOptions& options, const SubjectMask* mask,
                                                     const compute::CancelFlag* cancel = nullptr);

// The same steps up to the encoded bytes, without a destination (the
// benchmark, and callers that place the bytes themselves).
[[nodiscard]] Result<std::string, ExportError> render_export_bytes(const EditStack& stack, const ExportSource& source,
                                                                   const ExportOptions& options,
                                                                   const SubjectMask* mask,
                                                                   const compute::CancelFlag* cancel = nullptr);

// Whether `name` is the hidden temporary of an export (".<name>.tmp-<uuid>").
bool is_export_temporary(std::string_view name);

}  // namespace vornelic::editor
