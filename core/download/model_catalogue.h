#pragma once
// The compiled-in records of every file the maker's model server offers: the
// models of the analysis features, the inference runtime's archive and the
// basemap pack; and the set each feature hands to the downloader and to the
// runtime loader. Nothing here changes at run time but through the
// environment variables that replace a record's digest and size (tests and
// builds that serve their own copies use them).
//
// No digest of the published files is known to this build: each record keeps
// "unknown", so the downloader refuses to fetch it and a file placed in the
// models folder by hand is used as it is.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/download/model_files.h"
#include "core/download/model_store.h"
#include "core/util/result.h"

namespace vornelic::model_catalogue {

inline constexpr std::string_view kUnknownDigest = "unknown";

// The script pack a text recogniser serves, in the order packs are listed.
enum class OcrPack : std::uint8_t { latin = 0, cjk = 1, cyrillic = 2 };
inline constexpr OcrPack kAllPacks[] = {OcrPack::latin, OcrPack::cjk, OcrPack::cyrillic};
std::string_view pack_name(OcrPack pack);  // "latin", "cjk", "cyrillic"

// One downloadable file as compiled in.
struct Record {
  std::string_view file_name;
  std::string_view path;  // below the models endpoint
  std::uint64_t size_bytes;
  std::string_view sha256;    // 64 hex digits, or kUnknownDigest
  std::string_view variable;  // <variable>_SHA256 and <variable>_SIZE replace digest and size
};

// Every model and pack record in catalogue order (the runtime is its own record).
std::span<const Record> records();

// The variables of every record, the runtime's included.
std::vector<std::string> override_variables();

model_download::ModelFile face_detector();
model_download::ModelFile face_embedder();
model_download::ModelFile text_detector();
model_download::ModelFile text_recognizer(OcrPack pack);
model_download::ModelFile subject_segmenter();
model_download::ModelFile scene_encoder();
model_download::ModelFile basemap_pack();
model_download::RuntimePackage runtime_package();

// The features' sets: the models folder, the feature's files in download
// order, the runtime, and the program's folder.
[[nodiscard]] Result<model_download::ModelSet, model_store::ModelStoreError> face_set();
// The detector, then the recogniser of each pack asked for, each file once.
[[nodiscard]] Result<model_download::ModelSet, model_store::ModelStoreError> text_set(std::span<const OcrPack> packs);
[[nodiscard]] Result<model_download::ModelSet, model_store::ModelStoreError> subject_set();
[[nodiscard]] Result<model_download::ModelSet, model_store::ModelStoreError> tag_set();

}  // namespace vornelic::model_catalogue
