/*
 * Turns one photo into a list of faces. analyze_asset runs the passed decode function, hands the
 * upright pixels to the detector, filters and aligns what it finds, then fills in the embeddings
 * while the crops are written. decode_image is a decode step that fits it: it reads the original
 * and may borrow its pixel storage from the job's PixelScratch, which analyze_asset gives back
 * once it is done with the image. A failed decode, detection or embedding ends the whole photo; a
 * face that cannot be aligned or a crop that cannot be written only logs a warning.
 */
#include "core/faces/analysis.h"

#include <algorithm>
#include <cmath>
#include <spdlog/spdlog.h>

#include "core/compute/parallel_for.h"
#include "core/exif/parse.h"
#include "core/faces/align.h"
#include "core/faces/embedding.h"
#include "core/faces/face_crops.h"
#include "core/thumb_cache/image_size.h"
#include "core/thumb_cache/jpeg_codec.h"
#include "core/thumb_cache/render.h"
#include "core/thumb_cache/still_decoder.h"
#include "core/util/confined_original.h"
#include "core/util/orientation.h"

namespace vornelic::faces {
namespace {

// Floor for landmark distances and for their ratio in keep_detection.
constexpr float kEpsilon = 1.1920929e-7f;

float distance(float ax, float ay, float bx, float by) {
  const float dx = ax - bx, dy = ay - by;
  return std::sqrt(dx * dx + dy * dy);
}

// A box may run over the image's edge: -10 of 1000 becomes 0, and 1010 of 1000 becomes 1.
double fraction(float v, float extent) { return static_cast<double>(std::clamp(v / extent, 0.0f, 1.0f)); }

}  // namespace

// Leaves an empty vector behind, so two decodes at once never share storage: the second simply
// starts without any.
std::vector<std::uint8_t> PixelScratch::take() {
  std::lock_guard guard(lock);
  return std::exchange(pixels, {});
}

// Keeps the larger of the two buffers, so the capacity held between photos does not shrink when a
// small one comes back.
void PixelScratch::give_back(std::vector<std::uint8_t> given) {
  std::lock_guard guard(lock);
  if (given.capacity() > pixels.capacity()) pixels = std::move(given);
}

Result<DecodedPhoto, std::string> decode_image_bytes(std::string_view bytes, const std::filesystem::path& path,
                                                     std::uint32_t target, const thumb_cache::ScaledDecode& how) {
  DecodedPhoto photo;
  bool decoded = false;
  // The choice goes by the leading JPEG marker bytes, not by the extension; shorter input goes
  // straight to the still decoders.
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xD8 && static_cast<unsigned char>(bytes[2]) == 0xFF) {
    if (auto scaled = thumb_cache::decode_jpeg_scaled(bytes, target, how)) {
      const auto size = thumb_cache::read_image_size(bytes, path);
      const float original = size ? static_cast<float>(size->width) : static_cast<float>(scaled->width);
      // Original pixels per decoded pixel: 6000 wide decoded to 3000 gives 2. Taken before
      // orient_pixels, which may swap width and height.
      photo.scale = original / static_cast<float>(std::max<std::uint32_t>(scaled->width, 1));
      photo.image = std::move(*scaled);
      decoded = true;
    }
  }
  if (!decoded) {
    auto full = thumb_cache::decode_still(bytes, path);
    if (!full) return fail(full.error().display());
    photo.image = std::move(*full);
    photo.scale = 1.0f;
  }
  const auto orientation = exif::parse::read_exif(bytes).orientation.value_or(1);
  photo.image = util::orient_pixels(std::move(photo.image), orientation);
  return photo;
}

Result<DecodedPhoto, FaceError> decode_image(const FaceAnalysisJob& job) {
  auto file = util::OriginalFile::open(job.library_root, job.relative_path);
  if (!file) return fail(FaceError::image_decode(job.asset_id, file.error().display()));
  auto bytes = file->read_all(thumb_cache::kMaxDecodedOriginalBytes);
  if (!bytes) return fail(FaceError::image_decode(job.asset_id, bytes.error().display()));
  // Must outlive the decode call below, which gets a pointer to it.
  std::vector<std::uint8_t> lent = job.scratch ? job.scratch->take() : std::vector<std::uint8_t>{};
  auto photo = decode_image_bytes(*bytes, job.path, kAnalysisTarget,
                                  thumb_cache::ScaledDecode{job.scratch ? &lent : nullptr, true});
  if (!photo) {
    // On failure there is no photo to carry the storage back, so it is returned here; on success
    // analyze_asset returns the photo's pixels.
    if (job.scratch) job.scratch->give_back(std::move(lent));
    return fail(FaceError::image_decode(job.asset_id, photo.error()));
  }
  return std::move(*photo);
}

// Boxes are in decoded pixels but min_face_px counts original ones: a 40-pixel side at scale 2
// measures 80 and passes a minimum of 60.
bool keep_detection(const FaceDetection& d, float scale, float min_face_px, float min_score, float pose_tolerance) {
  const float ws = d.w * scale, hs = d.h * scale;
  const float side = std::isnan(ws) ? hs : std::fmin(ws, hs);
  if (min_face_px > side) return false;
  if (min_score > d.score) return false;
  // Distances from each eye to the nose. They are about equal in a frontal face and drift apart as
  // the head turns.
  const float d0 = distance(d.landmarks[0], d.landmarks[1], d.landmarks[4], d.landmarks[5]);
  const float d1 = distance(d.landmarks[2], d.landmarks[3], d.landmarks[4], d.landmarks[5]);
  // Keeps the division below from meeting a zero distance.
  if (d0 <= kEpsilon || d1 <= kEpsilon) return false;
  const float r = d0 / d1;
  if (r > 1 + pose_tolerance) return false;
  // With a tolerance of 0.6 the ratio may run from 0.4 to 1.6: distances 20 and 40 give 0.5 and
  // pass, 15 and 50 give 0.3 and do not. A tolerance of 1 or more leaves kEpsilon as the lower
  // limit.
  if (r < std::fmax(1 - pose_tolerance, kEpsilon)) return false;
  return true;
}

Result<std::vector<AnalyzedFace>, FaceError> analyze_asset(const FaceModels& models, const DecodeFn& decode,
                                                           const FaceAnalysisJob& job) {
  DecodedPhoto photo = VORNELIC_TRY(decode(job));
  // Returns the pixels on every way out, errors included. It is declared after `photo`, so it is
  // destroyed first and the reference still holds.
  struct GiveBack {
    const FaceAnalysisJob& job;
    DecodedPhoto& photo;
    ~GiveBack() {
      if (job.scratch) job.scratch->give_back(std::move(photo.image.pixels));
    }
  } give_back{job, photo};
  auto detections = models.detector->detect(photo.image);
  if (!detections) return fail(FaceError::detector(std::move(detections.error())));
  const float W = static_cast<float>(photo.image.width), H = static_cast<float>(photo.image.height);
  std::vector<AnalyzedFace> faces;
  std::vector<util::RgbaImage> aligned_faces;
  for (const FaceDetection& d : *detections) {
    if (!keep_detection(d, photo.scale, job.min_face_px, job.min_score, job.pose_tolerance)) continue;
    // Landmarks that give no transform spoil only their own detection.
    auto aligned = align::align_face(photo.image, d.landmarks);
    if (!aligned) {
      spdlog::warn("face skipped: degenerate landmarks (asset_id={})", job.asset_id.to_string());
      continue;
    }
    // Pushed together with `faces`, so index i means the same face in both lists.
    aligned_faces.push_back(std::move(*aligned));
    // The box is divided by the decoded size, so the fractions hold at any resolution and need no
    // scale. The embedding stays empty until the parallel step.
    faces.push_back(AnalyzedFace{{}, Uuid::new_v4(), fraction(d.x, W), fraction(d.y, H), fraction(d.w, W),
                                 fraction(d.h, H), d.score});
  }
  // The crops need only the boxes and ids: they are cut and encoded beside the
  // embeddings instead of after them.
  std::optional<FaceError> failed;
  // Part 0 writes only the embeddings and `failed`, part 1 reads only ids and boxes, and neither
  // resizes `faces`; that is why no lock is needed. Keep it so when adding to either part.
  compute::background_parallel_for(2, [&](std::size_t begin, std::size_t end) {
    // One call may be given both parts, so the range is walked rather than taken as a single part.
    for (std::size_t part = begin; part < end; ++part) {
      if (part == 0) {
        for (std::size_t i = 0; i < faces.size() && !failed; ++i) {
          auto embedding = models.embedder->embed(aligned_faces[i]);
          if (!embedding) {
            failed = FaceError::embedder(std::move(embedding.error()));
          } else if (embedding->size() != kEmbeddingDim) {
            failed = FaceError::embedder(ModelError::inference("embedding dim " + std::to_string(embedding->size()) +
                                                               " != expected " + std::to_string(kEmbeddingDim)));
          } else {
            faces[i].embedding = std::move(*embedding);
          }
        }
      } else if (job.content_hash) {
        // A crop that fails costs only its file: the face stays in the result.
        for (const AnalyzedFace& face : faces) {
          if (auto crop = face_crops::write_face_crop(job.library_root, *job.content_hash, face.id, photo.image, face.x,
                                                      face.y, face.w, face.h);
              !crop)
            spdlog::warn("failed to write face crop (face_id={}, error={})", face.id.to_string(), crop.error());
        }
      }
    }
  });
  if (failed) return fail(std::move(*failed));
  return faces;
}

}  // namespace vornelic::faces
