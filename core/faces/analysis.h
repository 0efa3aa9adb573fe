#pragma once
// The analysis of one photo: decode it upright, detect its faces, keep the
// frontal, large and confident ones, align and embed each, give each a new id
// and a box in fractions of the image, and write its crop when the asset's
// content hash is known. Blocking; the face pass runs it on the background pool.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/faces/detection.h"
#include "core/faces/face_error.h"
#include "core/faces/face_store.h"
#include "core/hash/content_hash.h"
#include "core/thumb_cache/jpeg_codec.h"
#include "core/util/result.h"
#include "core/util/rgba_image.h"
#include "core/util/uuid.h"

namespace vornelic::faces {

// Faces of an RGB image (alpha is not read). Any thread may call it.
class FaceDetector {
 public:
  virtual ~FaceDetector() = default;
  [[nodiscard]] virtual Result<std::vector<FaceDetection>, ModelError> detect(const util::RgbaImage& image) const = 0;
};

// 512 unit-length values of an aligned 112 x 112 face. Any thread may call it.
class FaceEmbedder {
 public:
  virtual ~FaceEmbedder() = default;
  [[nodiscard]] virtual Result<std::vector<float>, ModelError> embed(const util::RgbaImage& face) const = 0;
};

struct FaceModels {
  std::unique_ptr<FaceDetector> detector;
  std::unique_ptr<FaceEmbedder> embedder;
};

// Pixel storage a pass lends from photo to photo: a 12-MP decode is 48 MB of
// new pages otherwise, which costs more than the decode itself.
struct PixelScratch {
  std::mutex lock;
  std::vector<std::uint8_t> pixels;
  std::vector<std::uint8_t> take();
  void give_back(std::vector<std::uint8_t> pixels);
};

struct FaceAnalysisJob {
  std::filesystem::path path;  // absolute, for messages and the decoders' extension rule
  std::filesystem::path library_root;
  std::string relative_path;  // opened beneath the root, no link followed
  Uuid asset_id;
  float min_face_px = 60.0f;
  float min_score = 0.6f;
  float pose_tolerance = 0.6f;
  std::optional<hash::ContentHash> content_hash;  // the only switch for crop files
  std::shared_ptr<PixelScratch> scratch{};         // none: every decode has its own pages
};

// An upright photo and the ratio of original to decoded pixels.
struct DecodedPhoto {
  util::RgbaImage image;
  float scale = 1.0f;
};

using DecodeFn = std::function<Result<DecodedPhoto, FaceError>(const FaceAnalysisJob&)>;

// The side the analysis decodes to: JPEGs at the smallest DCT scale whose
// shorter side still reaches it.
inline constexpr std::uint32_t kAnalysisTarget = 2048;

// Reads the original through the confined opener and decodes it.
[[nodiscard]] Result<DecodedPhoto, FaceError> decode_image(const FaceAnalysisJob& job);
// A JPEG DCT-scaled towards `target`, anything else (or a JPEG that fails so)
// by the still decoders at full size; upright by the file's EXIF orientation.
// `how` only makes the JPEG decode faster; the pixels are the same.
[[nodiscard]] Result<DecodedPhoto, std::string> decode_image_bytes(std::string_view bytes,
                                                                   const std::filesystem::path& path,
                                                                   std::uint32_t target,
                                                                   const thumb_cache::ScaledDecode& how = {});

// Size, score and pose filter of one detection at the decode scale.
bool keep_detection(const FaceDetection& d, float scale, float min_face_px, float min_score, float pose_tolerance);

// The accepted faces in the detector's order, or Detector, Embedder or
// ImageDecode. A detection whose landmarks cannot be aligned is skipped alone.
[[nodiscard]] Result<std::vector<AnalyzedFace>, FaceError> analyze_asset(const FaceModels& models,
                                                                         const DecodeFn& decode,
                                                                         const FaceAnalysisJob& job);

}  // namespace vornelic::faces
