/*
 * Builds, from a compiled-in table, the descriptions of downloadable files that the downloader
 * works from. Each accessor picks a row of kRecords by its Index value and passes it to file_of,
 * which joins the path to the models endpoint and lets environment variables replace digest and
 * size. The feature functions gather such files and hand them to set_of, which adds the models
 * folder, the runtime package and the program's folder. The only state is constant, and the
 * environment is read again on each call, so two calls can differ if a variable changed between
 * them.
 */
#include "core/download/model_catalogue.h"

#include <charconv>
#include <cstdlib>

#include "core/util/user_dirs.h"

namespace vornelic::model_catalogue {
namespace {

using model_download::ModelFile;
using model_download::ModelSet;
using model_download::RuntimePackage;

constexpr Record kRecords[] = {
    {"scrfd_10g_bnkps.onnx", "/face/auraface-v1/scrfd_10g_bnkps.onnx", 16'923'827, kUnknownDigest,
     "VORNELIC_MODEL_FACE_DETECTOR"},
    {"glintr100.onnx", "/face/auraface-v1/glintr100.onnx", 260'694'151, kUnknownDigest, "VORNELIC_MODEL_FACE_EMBEDDER"},
    {"ch_PP-OCRv5_det_mobile.onnx", "/ocr/pp-ocrv5-rapidocr-3.9.2/det/ch_PP-OCRv5_det_mobile.onnx", 4'819'576,
     kUnknownDigest, "VORNELIC_MODEL_TEXT_DETECTOR"},
    {"latin_PP-OCRv5_rec_mobile.onnx", "/ocr/pp-ocrv5-rapidocr-3.9.2/rec/latin_PP-OCRv5_rec_mobile.onnx", 7'904'513,
     kUnknownDigest, "VORNELIC_MODEL_TEXT_LATIN"},
    {"ch_PP-OCRv5_rec_mobile.onnx", "/ocr/pp-ocrv5-rapidocr-3.9.2/rec/ch_PP-OCRv5_rec_mobile.onnx", 16'631'306,
     kUnknownDigest, "VORNELIC_MODEL_TEXT_CJK"},
    {"cyrillic_PP-OCRv5_rec_mobile.onnx", "/ocr/pp-ocrv5-rapidocr-3.9.2/rec/cyrillic_PP-OCRv5_rec_mobile.onnx",
     8'074'092, kUnknownDigest, "VORNELIC_MODEL_TEXT_CYRILLIC"},
    {"BiRefNet-general-bb_swin_v1_tiny-epoch_232.onnx",
     "/segment/birefnet-general-swin-v1-tiny/BiRefNet-general-bb_swin_v1_tiny-epoch_232.onnx", 224'005'088,
     kUnknownDigest, "VORNELIC_MODEL_SUBJECT"},
    {"clip-vit-b-32-visual-int8.onnx", "/tag/clip-vit-b-32-openai-int8/clip-vit-b-32-visual-int8.onnx", 96'195'402,
     kUnknownDigest, "VORNELIC_MODEL_SCENE"},
    {"world-basemap.sqlite", "/map/world-basemap-2026.10/world-basemap.sqlite", 62'689'280, kUnknownDigest,
     "VORNELIC_MAP_PACK"},
};

// Positions in kRecords, so both lists must keep the same order: kTextCjk is 4 and has to name the
// fifth row. A row added or moved in one place alone makes the accessors return another feature's
// file.
enum Index : std::size_t {
  kFaceDetector,
  kFaceEmbedder,
  kTextDetector,
  kTextLatin,
  kTextCjk,
  kTextCyrillic,
  kSubject,
  kScene,
  kBasemap,
};

constexpr std::string_view kRuntimeArchive = "onnxruntime-linux-x64-1.26.0.tgz";
constexpr std::string_view kRuntimePath = "/onnxruntime/1.26.0/onnxruntime-linux-x64-1.26.0.tgz";
// Path of the library inside the archive. It is installed under the plain kRuntimeLibrary name
// instead, so the two change independently.
constexpr std::string_view kRuntimeMember = "onnxruntime-linux-x64-1.26.0/lib/libonnxruntime.so.1.26.0";
constexpr std::string_view kRuntimeLibrary = "libonnxruntime.so";
constexpr std::uint64_t kRuntimeSize = 8'590'023;
constexpr std::string_view kRuntimeArchiveVariable = "VORNELIC_RUNTIME_ARCHIVE";
constexpr std::string_view kRuntimeLibraryVariable = "VORNELIC_RUNTIME_LIBRARY";

std::string url_of(std::string_view path) { return std::string(model_download::kModelsEndpoint) + std::string(path); }

// A digest from the environment only when it is one.
std::string digest_from_env(std::string_view variable, std::string_view fallback) {
  const std::string name = std::string(variable) + "_SHA256";
  const char* value = std::getenv(name.c_str());
  // An unset variable, or a value that digest_known rejects, leaves the compiled-in digest in
  // force.
  if (value != nullptr && model_download::digest_known(value)) return value;
  return std::string(fallback);
}

std::uint64_t size_from_env(std::string_view variable, std::uint64_t fallback) {
  const std::string name = std::string(variable) + "_SIZE";
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0') return fallback;
  std::string_view text(value);
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole value must be a decimal number that fits 64 bits: "4096" gives 4096, while "4096k"
  // stops at the k and "-1" does not parse, so both keep the fallback. "0" is accepted as zero.
  if (ec != std::errc() || end != text.data() + text.size()) return fallback;
  return out;
}

ModelFile file_of(const Record& r) {
  return ModelFile{std::string(r.file_name), url_of(r.path), digest_from_env(r.variable, r.sha256),
                   size_from_env(r.variable, r.size_bytes)};
}

Result<ModelSet, model_store::ModelStoreError> set_of(std::vector<ModelFile> files) {
  // Without a models folder the error returns here and no set is built.
  auto dir = VORNELIC_TRY(model_store::require_models_dir());
  return ModelSet{std::move(dir), std::move(files), runtime_package(), util::program_dir()};
}

}  // namespace

std::string_view pack_name(OcrPack pack) {
  switch (pack) {
    case OcrPack::latin: return "latin";
    case OcrPack::cjk: return "cjk";
    case OcrPack::cyrillic: return "cyrillic";
  }
  // Reached only by a value outside the enumeration, such as a cast integer; it is treated as
  // latin, as in text_recognizer.
  return "latin";
}

std::span<const Record> records() { return kRecords; }

std::vector<std::string> override_variables() {
  std::vector<std::string> out;
  for (const auto& r : kRecords) {
    out.push_back(std::string(r.variable) + "_SHA256");
    out.push_back(std::string(r.variable) + "_SIZE");
  }
  out.push_back(std::string(kRuntimeArchiveVariable) + "_SHA256");
  out.push_back(std::string(kRuntimeArchiveVariable) + "_SIZE");
  // The library has no _SIZE because runtime_package reads a size for the archive only. Nine
  // records and the runtime give 9 * 2 + 3 = 21 names.
  out.push_back(std::string(kRuntimeLibraryVariable) + "_SHA256");
  return out;
}

ModelFile face_detector() { return file_of(kRecords[kFaceDetector]); }
ModelFile face_embedder() { return file_of(kRecords[kFaceEmbedder]); }
ModelFile text_detector() { return file_of(kRecords[kTextDetector]); }
ModelFile text_recognizer(OcrPack pack) {
  switch (pack) {
    case OcrPack::latin: return file_of(kRecords[kTextLatin]);
    case OcrPack::cjk: return file_of(kRecords[kTextCjk]);
    case OcrPack::cyrillic: return file_of(kRecords[kTextCyrillic]);
  }
  return file_of(kRecords[kTextLatin]);
}
ModelFile subject_segmenter() { return file_of(kRecords[kSubject]); }
ModelFile scene_encoder() { return file_of(kRecords[kScene]); }
ModelFile basemap_pack() { return file_of(kRecords[kBasemap]); }

RuntimePackage runtime_package() {
  return RuntimePackage{std::string(kRuntimeArchive),
                        url_of(kRuntimePath),
                        digest_from_env(kRuntimeArchiveVariable, kUnknownDigest),
                        std::string(kRuntimeMember),
                        std::string(kRuntimeLibrary),
                        digest_from_env(kRuntimeLibraryVariable, kUnknownDigest),
                        size_from_env(kRuntimeArchiveVariable, kRuntimeSize),
                        false};
}

Result<ModelSet, model_store::ModelStoreError> face_set() { return set_of({face_detector(), face_embedder()}); }

Result<ModelSet, model_store::ModelStoreError> text_set(std::span<const OcrPack> packs) {
  // The detector comes first even when no pack is asked for, so an empty span yields a set of one
  // file.
  std::vector<ModelFile> files{text_detector()};
  for (OcrPack pack : packs) {
    ModelFile rec = text_recognizer(pack);
    bool listed = false;
    for (auto& f : files)
      if (f.file_name == rec.file_name) {
        // A repeated pack overwrites its earlier entry in place: latin, cjk, latin gives the
        // detector, latin and cjk, with the order of first mention kept.
        f = rec;
        listed = true;
      }
    if (!listed) files.push_back(std::move(rec));
  }
  return set_of(std::move(files));
}

Result<ModelSet, model_store::ModelStoreError> subject_set() { return set_of({subject_segmenter()}); }
Result<ModelSet, model_store::ModelStoreError> tag_set() { return set_of({scene_encoder()}); }

}  // namespace vornelic::model_catalogue
