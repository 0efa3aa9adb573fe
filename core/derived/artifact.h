#pragma once
// DerivedArtifact: one analysis kind's result for one asset as devices share it,
// and its CBOR form. The bytes are a wire format other devices read: the writer
// is exact (key order, shortest heads, float widths) and the reader is strict
// about shapes but skips keys it does not know, so a newer writer may add some.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/derived/derived_kind.h"
#include "core/derived/ocr_rows.h"
#include "core/derived/tag_rows.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::derived {

enum class ArtifactOutcome : std::uint8_t { done = 0, decode_failed = 1, processing_failed = 2 };

std::string_view as_str(ArtifactOutcome outcome);

// A media-type label as the record names it, numbered as the asset media types
// are. (The record is its own copy: media_types runs passes that name kinds.)
enum class ArtifactMediaType : std::uint8_t {
  selfie = 0,
  portrait = 1,
  panorama = 2,
  time_lapse = 3,
  slo_mo = 4,
  screenshot = 5,
  screen_recording = 6,
};

std::string_view as_str(ArtifactMediaType type);

struct ArtifactFace {
  Uuid id;
  std::array<double, 4> bbox{};  // x, y, w, h as stored
  std::optional<double> quality;
  std::optional<Uuid> person_id;
  bool assigned_by_user = false;
  std::vector<float> embedding;
  bool operator==(const ArtifactFace&) const = default;
};

struct FacesArtifact {
  ArtifactOutcome outcome = ArtifactOutcome::done;
  std::vector<ArtifactFace> faces;
  bool operator==(const FacesArtifact&) const = default;
};

struct OcrArtifact {
  ArtifactOutcome outcome = ArtifactOutcome::done;
  std::uint32_t source_w = 0;
  std::uint32_t source_h = 0;
  std::vector<ArtifactOcrLine> lines;
  bool operator==(const OcrArtifact&) const = default;
};

struct TagsArtifact {
  ArtifactOutcome outcome = ArtifactOutcome::done;
  std::vector<ArtifactTag> tags;
  std::string search_text;
  bool operator==(const TagsArtifact&) const = default;
};

struct MediaTypesArtifact {
  std::vector<ArtifactMediaType> media_types;
  bool operator==(const MediaTypesArtifact&) const = default;
};

struct ArtifactDecodeError {
  DerivedKind kind = DerivedKind::faces;
  std::string message;
  std::string display() const;
};

// The local text pass's own bounds, held to another device's record at ingest:
// the detector keeps at most 1,000 regions of a photo, and a line is read from
// at most 4,096 columns (ocr::rec::kMaxLineWidth), at most one character each.
inline constexpr std::uint64_t kMaxOcrLines = 1000;
inline constexpr std::size_t kMaxOcrLineChars = 4096;

// The largest artifact file read; a longer one is refused before it is read.
// (A face entry with a 512-value embedding is about 2.7 kB.)
inline constexpr std::uint64_t kMaxArtifactBytes = 16u << 20;
// The most distinct labels a tags record may hold: above any vocabulary's size
// (this build's has a few hundred labels, and an image earns at most four); a
// record with more was not made by a tagger. Labels this build's vocabulary does
// not know are kept as ids and match nothing.
inline constexpr std::size_t kMaxTagLabels = 1024;

struct DerivedArtifact {
  std::variant<FacesArtifact, OcrArtifact, TagsArtifact, MediaTypesArtifact> value;

  DerivedKind kind() const { return static_cast<DerivedKind>(value.index()); }

  std::string encode() const;
  // Reads one record and checks it is of `expected`. Non-finite numbers are
  // refused (they cannot be stored); tags repeating a label id are folded into
  // the one with the highest probability (the rows hold one per label); a tags
  // record of more than kMaxTagLabels distinct labels is refused.
  [[nodiscard]] static Result<DerivedArtifact, ArtifactDecodeError> decode(DerivedKind expected,
                                                                           std::string_view bytes);

  bool operator==(const DerivedArtifact&) const = default;
};

// The record variant name of a kind: "Faces", "Ocr", "Tags", "MediaTypes".
std::string_view variant_name(DerivedKind kind);

}  // namespace vornelic::derived
