/*
 * Turns an original and its edit stack into an encoded JPEG or PNG, held in memory first and then
 * put in place as one file. render_export_bytes carries the pixels from the opened original
 * through decoding, orientation, render_stack and the encoder; export_image calls it, then writes
 * the bytes to a temporary beside the destination and renames that over it. Each stage's failure
 * ends the export and is wrapped in the ExportError kind that display() puts into words.
 */
#include "core/editor/export.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/editor/encode.h"
#include "core/editor/render.h"
#include "core/thumb_cache/render.h"
#include "core/thumb_cache/still_decoder.h"
#include "core/util/atomic_file.h"
#include "core/util/confined_original.h"
#include "core/util/orientation.h"
#include "core/util/unique_fd.h"

namespace vornelic::editor {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHeicReason = "HEIC export needs the libheif build (D-009 / D-V15)";

}  // namespace

// The option is unsigned, so the result lies in 1 to 100, the range encode::jpeg asks for: 1 stays
// 1 and 255 gives 100.
int jpeg_quality(std::uint8_t option) {
  if (option == 0) return 90;
  return option > 100 ? 100 : option;
}

// Folds ASCII letters only, so "a.PNG" gives Png. Heic is never returned: "a.heic" and a name
// without an extension both give Jpeg.
ExportFormat format_for(const fs::path& destination) {
  std::string ext = destination.extension().string();
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == ".png" ? ExportFormat::Png : ExportFormat::Jpeg;
}

std::string ExportError::display() const {
  switch (kind_) {
    case Kind::Io: return "io error during export: " + text_;
    case Kind::Decode: return "decode failed for source: " + text_;
    case Kind::Encode: return "encode failed for destination: " + text_;
    case Kind::Render: return "render failed during export: " + text_;
    case Kind::Unsupported: return "export format not supported in this build: " + text_;
    case Kind::Cancelled: return "export cancelled";
  }
  return text_;
}

Result<std::string, ExportError> render_export_bytes(const EditStack& stack, const ExportSource& source,
                                                     const ExportOptions& options, const SubjectMask* mask,
                                                     const compute::CancelFlag* cancel) {
  const fs::path shown = source.root / source.relative;
  auto file = util::OriginalFile::open(source.root, source.relative);
  if (!file) return fail(ExportError::io(file.error().io(), shown));
  auto bytes = file->read_all(thumb_cache::kMaxDecodedOriginalBytes);
  if (!bytes) return fail(ExportError::io(bytes.error().io(), shown));
  auto decoded = thumb_cache::decode_still(*bytes, shown);
  if (!decoded) return fail(ExportError::decode(decoded.error()));
  // The compressed original is no longer needed once decoded. clear() alone would keep its
  // capacity allocated during the render, which needs room for whole images.
  bytes->clear();
  bytes->shrink_to_fit();
  // Must come before the stack: render_stack expects an upright image, and crops and masks refer
  // to that geometry.
  util::RgbaImage upright = util::orient_pixels(std::move(*decoded), options.orientation);
  auto rendered = render_stack(stack, std::move(upright), mask, cancel);
  if (!rendered) return fail(ExportError::render(rendered.error()));
  // Only a starting value; the switch replaces it or returns.
  Result<std::string, std::string> encoded = fail(std::string());
  switch (options.format) {
    case ExportFormat::Jpeg: encoded = encode::jpeg(*rendered, jpeg_quality(options.quality)); break;
    case ExportFormat::Png: encoded = encode::png(*rendered); break;
    case ExportFormat::Heic: return fail(ExportError::unsupported(std::string(kHeicReason)));
  }
  if (!encoded) return fail(ExportError::encode(std::move(encoded).error()));
  return std::move(*encoded);
}

bool is_export_temporary(std::string_view name) {
  // export_image passes "." plus the file name as the stem, so a stem needs the dot and at least
  // one more character. A temporary whose stem lacks the dot belongs to some other writer.
  const auto stem = util::atomic_file::temporary_stem(name);
  return stem && stem->size() > 1 && stem->front() == '.';
}

Result<void, ExportError> export_image(const EditStack& stack, const ExportSource& source, const fs::path& destination,
                                       const ExportOptions& options, const SubjectMask* mask,
                                       const compute::CancelFlag* cancel) {
  if (options.format == ExportFormat::Heic) return fail(ExportError::unsupported(std::string(kHeicReason)));
  auto bytes = VORNELIC_TRY(render_export_bytes(stack, source, options, mask, cancel));
  // The last look at the flag. The encoders don't take it, so a cancel set during the final op or
  // the encoding is caught here; one set later has no effect and the file is written.
  if (cancel && compute::is_cancelled(*cancel)) return fail(ExportError::cancelled());
  // Hidden while written (folder scans skip dot files); removed on any failure.
  const fs::path folder = destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
  util::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail(ExportError::io(IoError::last(), destination));
  namespace atomic = util::atomic_file;
  // Locked while written: the sweep of a later export to this folder takes
  // only what a killed one left.
  auto temp = atomic::Temporary::create(dir.get(), folder, {.stem = "." + destination.filename().string(), .lock = true});
  if (!temp) return fail(ExportError::io(temp.error().cause(), destination));
  if (auto w = temp->write(bytes); !w) return fail(ExportError::io(w.error().cause(), destination));
  // Flushed before the rename: otherwise a power loss could leave the destination's name on a file
  // whose data never reached the disk.
  if (auto s = temp->sync(); !s) return fail(ExportError::io(s.error().cause(), destination));
  if (auto r = temp->rename_to(destination.filename().string(), atomic::Replace::existing); !r)
    return fail(ExportError::io(r.error().cause(), destination));
  // The file is complete under its name; a folder that cannot be flushed only
  // leaves the rename's durability open.
  (void)temp->sync_folder();
  return {};
}

}  // namespace vornelic::editor
