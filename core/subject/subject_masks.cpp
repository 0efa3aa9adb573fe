/*
 * Returns a photo's stored subject mask or computes it, and combines photo and mask into a cut-out
 * PNG. A request goes from asset id to content hash to a read of the mask file; only when that
 * read fails does it enter compute, which takes one process-wide lock, reads again, then runs the
 * segmenter and stores the result before returning it. detect and cutout share that path but hand
 * over differently sized photos. Errors carry a runtime_failure flag from the model up to
 * mask_for_editor, which decides by it which message the caller gets.
 */
#include "core/subject/subject_masks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "core/editor/encode.h"
#include "core/editor/mask_file.h"
#include "core/library/library.h"
#include "core/library/paths.h"
#include "core/observability/log.h"
#include "core/oplog/share_file.h"
#include "core/query/asset_export.h"
#include "core/query/asset_image.h"
#include "core/query/content_hash.h"
#include "core/util/atomic_file.h"
#include "core/util/unique_fd.h"

namespace vornelic::subject {
namespace {

constexpr std::string_view kTarget = "vornelic_app_lib::commands::subject";
constexpr std::uint32_t kDetectionEdge = 1024;

// One mask computed at a time in the process: two requests for the same new
// mask compute it once (the second finds the file).
std::mutex detection_lock;

// For failures outside the model: the flag stays false, so mask_for_editor swaps the message for
// kMaskMissing.
SubjectError text(std::string message) { return SubjectError{std::move(message), false}; }
SubjectError model_error(const mlrt::Error& e) { return SubjectError{e.message, e.is_runtime_failure()}; }

// Fails both when the lookup fails and when it succeeds with an empty result, so callers go on
// with a real hash.
Result<hash::ContentHash, SubjectError> hash_of(library::Library& library, const Uuid& asset) {
  auto hash = query::content_hash::hash_of_asset(library, asset);
  if (!hash) return fail(text(hash.error().display()));
  if (!*hash) return fail(text("asset " + asset.to_string() + " not found"));
  return **hash;
}

// Put in place of a stored file that does not decode: written whole beside it
// and renamed over it (a link is replaced as a name, never followed).
Result<void, std::string> replace_mask(const std::filesystem::path& root, const hash::ContentHash& hash,
                                       const editor::SubjectMask& mask) {
  const std::filesystem::path relative = editor::mask_file::relative_path(hash);
  // Encoded before anything on disk is touched: a mask that does not encode leaves the folder as
  // it was.
  auto bytes = editor::mask_file::encode(mask);
  if (!bytes) return fail("could not encode the mask: " + bytes.error());
  const std::string shown = library::display_path(root / relative);
  auto dir = oplog::share_file::create_dir(root, relative.parent_path().generic_string());
  if (!dir) return fail("could not write " + shown + ": " + dir.error().display());
  namespace atomic = util::atomic_file;
  const std::string name = relative.filename().string();
  // The temporary lies in the mask's own folder, since a rename is atomic only within one file
  // system.
  auto temp = atomic::Temporary::create(dir->get(), root / relative.parent_path(), {.stem = name, .lock = true});
  if (!temp) return fail("could not write " + shown + ": " + temp.error().display());
  if (auto w = temp->write(*bytes); !w) return fail("could not write " + shown + ": " + w.error().display());
  // Synced before the rename; otherwise a crash could leave the final name on data that never
  // reached the disk.
  if (auto s = temp->sync(); !s) return fail("could not write " + shown + ": " + s.error().display());
  if (auto r = temp->rename_to(name, atomic::Replace::existing); !r)
    return fail("could not write " + shown + ": " + r.error().display());
  (void)temp->sync_folder();
  // The folder sync's result is dropped: the new mask already has its name, so the call has
  // succeeded.
  return {};
}

// Runs the model on the photo and stores the mask: as a new file, or over the
// stored one that did not decode.
Result<editor::SubjectMask, SubjectError> segment_and_store(const Segmenter& segmenter, const util::RgbaImage& photo,
                                                            library::Library& library, const hash::ContentHash& hash,
                                                            bool replace) {
  // The mask is returned only once it is stored, so a failed write fails the call even though the
  // segmenter succeeded.
  auto mask = segmenter.segment(photo);
  if (!mask) return fail(model_error(mask.error()));
  if (replace) {
    if (auto r = replace_mask(library.root, hash, *mask); !r) return fail(text(std::move(r).error()));
  } else if (auto w = editor::mask_file::write(library.root, hash, *mask); !w) {
    return fail(text("could not write " + library::display_path(library::mask_path(library.root, hash)) + ": " +
                     w.error()));
  }
  return std::move(*mask);
}

// Under the lock: the stored mask when another task wrote it meanwhile, else
// the mask computed from `decode_photo()`'s photo.
template <typename Decode>
Result<editor::SubjectMask, SubjectError> compute(library::Library& library, const hash::ContentHash& hash,
                                                  const SegmenterSource& source, Decode decode_photo) {
  // This mutex is not recursive and stays held through source(), decode_photo() and the write, so
  // neither callback may ask for a missing mask on the same thread.
  std::lock_guard guard(detection_lock);
  // Read again because the caller's read came before the lock: whoever held it meanwhile may have
  // stored this very mask.
  auto stored = editor::mask_file::read(library.root, hash);
  if (stored) return std::move(*stored);
  // Absence is told from damage by the error's text. The literal must match the reader's message,
  // or a mask that is merely absent would be logged as broken and written through replace_mask.
  const bool broken = stored.error() != "no subject mask is stored";
  if (broken)
    log::warn(kTarget, "the stored subject mask does not decode; computing it again", {{"err", stored.error()}});
  // The segmenter before the photo: without the model a video says so too.
  auto segmenter = source();
  if (!segmenter) return fail(model_error(segmenter.error()));
  auto photo = decode_photo();
  if (!photo) return fail(text(std::move(photo).error()));
  return segment_and_store(**segmenter, *photo, library, hash, broken);
}

}  // namespace

Result<editor::SubjectMask, SubjectError> detect(library::Library& library, const Uuid& asset,
                                                 const SegmenterSource& segmenter) {
  const auto hash = VORNELIC_TRY(hash_of(library, asset));
  // No lock while a mask is there: such requests never wait.
  if (auto stored = editor::mask_file::read(library.root, hash)) return std::move(*stored);
  // The decode is passed as a function so that it runs only when the second read misses too and a
  // segmenter is available.
  return compute(library, hash, segmenter, [&] {
    return query::asset_image::decode_asset_rgba_max_edge(library, asset.to_string(), kDetectionEdge);
  });
}

Result<editor::SubjectMask, SubjectError> mask_for_editor(library::Library& library, const Uuid& asset,
                                                          const SegmenterSource& segmenter) {
  auto mask = detect(library, asset, segmenter);
  if (mask) return mask;
  // Runtime failures pass through with their own message; the others are logged with the asset id
  // and replaced.
  if (mask.error().runtime_failure) return mask;
  log::warn(kTarget, "the subject mask is unavailable", {{"asset_id", asset.to_string()}, {"err", mask.error().message}});
  return fail(text(std::string(kMaskMissing)));
}

Result<util::RgbaImage, SubjectError> cutout(library::Library& library, const Uuid& asset,
                                             const SegmenterSource& segmenter) {
  const auto hash = VORNELIC_TRY(hash_of(library, asset));
  // Decoded before the mask is looked up, as the pixels are needed either way; an undecodable
  // photo fails here without taking the lock.
  auto photo = query::asset_image::decode_asset_rgba(library, asset.to_string());
  if (!photo) return fail(text(std::move(photo).error()));
  auto mask = editor::mask_file::read(library.root, hash);
  if (!mask) {
    // The lambda returns a copy because *photo is still needed below, where its alpha is lowered
    // in place.
    auto computed = compute(library, hash, segmenter, [&]() -> Result<util::RgbaImage, std::string> { return *photo; });
    if (!computed) return fail(std::move(computed).error());
    mask = std::move(*computed);
  }
  apply_mask_alpha(*photo, *mask);
  return std::move(*photo);
}

void apply_mask_alpha(util::RgbaImage& photo, const editor::SubjectMask& mask) {
  // An empty mask leaves the photo's alpha untouched instead of clearing it, and is never sampled.
  if (mask.width == 0 || mask.height == 0) return;
  const std::uint32_t w = photo.width, h = photo.height;
  // The horizontal centres are the same on every row.
  std::vector<float> us(w);
  for (std::uint32_t x = 0; x < w; ++x) us[x] = editor::mask::pixel_centre(x, w);
  for (std::uint32_t y = 0; y < h; ++y) {
    const float v = editor::mask::pixel_centre(y, h);
    // Widened before multiplying, as byte offsets can pass 32 bits: 40000 x 30000 pixels at 4
    // bytes take 4.8 billion bytes.
    std::uint8_t* row = photo.pixels.data() + static_cast<std::size_t>(y) * w * 4;
    for (std::uint32_t x = 0; x < w; ++x) {
      // A sample of 0.5 gives 127.5, which rounds to 128: an alpha of 255 drops to 128, while an
      // alpha of 100 stays 100 because the mask can only lower it.
      const float r = std::round(255.0f * editor::mask::sample_mask(mask, us[x], v));
      const auto m = static_cast<std::uint8_t>(std::clamp(r, 0.0f, 255.0f));
      std::uint8_t& a = row[x * 4 + 3];
      a = std::min(a, m);
    }
  }
}

std::string cutout_file_name(std::string_view filename) {
  // The last path part only: a catalog name never names another folder.
  const auto slash = filename.find_last_of("/\\");
  if (slash != std::string_view::npos) filename.remove_prefix(slash + 1);
  std::string_view stem = filename;
  // A dot in first place is not an extension: ".jpg" keeps its whole name as the stem instead of
  // an empty one.
  const auto dot = filename.rfind('.');
  if (dot != std::string_view::npos && dot > 0) stem = filename.substr(0, dot);
  std::string base = query::asset_export::sanitized_name(stem, "Photo");
  return base + " Subject.png";
}

Result<std::filesystem::path, std::string> save_cutout_png(const util::RgbaImage& cutout,
                                                           const std::filesystem::path& dest_dir,
                                                           std::string_view name) {
  auto bytes = editor::encode::png(cutout);
  if (!bytes) return fail(std::move(bytes).error());
  // Only a proposal: another process can take the name before the rename, which is why the loop
  // below may pick again. The failure lambda captures it by reference and so reports the latest
  // choice.
  std::filesystem::path destination = query::asset_export::unique_destination_path(dest_dir, name);
  const auto failed = [&](const std::string& why) {
    return fail(fmt::format("could not write {}: {}", library::display_path(destination), why));
  };
  util::UniqueFd dir(::open(dest_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return failed(IoError::last().display());
  namespace atomic = util::atomic_file;
  // Hidden while written; removed by any failure below.
  auto temp = atomic::Temporary::create(dir.get(), dest_dir, {.stem = "." + std::string(name), .mode = 0644});
  if (!temp) return failed(temp.error().display());
  if (auto w = temp->write(*bytes); !w) return failed(w.error().display());
  if (auto s = temp->sync(); !s) return failed(s.error().display());
  // Renames without replacing until a free name is hit. Only "file exists" leads to another try,
  // and the seventeenth failed rename (attempt 16) ends the loop, so a name that keeps being taken
  // cannot hold the caller forever. The temporary is written once and reused for each try.
  for (unsigned attempt = 0;; ++attempt) {
    auto renamed = temp->rename_to(destination.filename().string(), atomic::Replace::never);
    if (renamed) break;
    if (renamed.error().cause().code != std::errc::file_exists || attempt >= 16)
      return failed(renamed.error().display());
    destination = query::asset_export::unique_destination_path(dest_dir, name);
  }
  (void)temp->sync_folder();
  return destination;
}

// The hash the editor passes is ignored, since detect looks it up from the asset itself. Only the
// message survives in the error; the runtime flag is dropped.
void register_mask_maker(SegmenterSource segmenter) {
  editor::mask_file::set_mask_maker([segmenter = std::move(segmenter)](library::Library& library, const Uuid& asset,
                                                                      const hash::ContentHash&)
                                        -> Result<editor::SubjectMask, std::string> {
    auto mask = detect(library, asset, segmenter);
    if (!mask) return fail(std::move(mask).error().message);
    return std::move(*mask);
  });
}

}  // namespace vornelic::subject
