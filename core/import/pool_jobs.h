#pragma once
// The two compute-pool jobs of a photo's import: decode the source at thumbnail
// size, then turn it upright. Each runs once on a pool thread and hands its one
// result back through a one-shot channel; a result whose receiver has gone (the
// file's import was cancelled) is dropped.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/compute/oneshot.h"
#include "core/import/pipeline.h"
#include "core/thumb_cache/render.h"
#include "core/thumb_cache/decode_error.h"
#include "core/thumb_cache/still_decoder.h"
#include "core/util/result.h"
#include "core/util/rgba_image.h"

namespace vornelic::import {

using DecodeOutcome = Result<thumb_cache::ThumbnailSource, thumb_cache::DecodeError>;

// The longer edge the decode asks for: the import thumbnail's.
inline constexpr std::uint32_t kPreviewEdge = 512;

struct DecodeJob {
  std::shared_ptr<const std::string> bytes{};  // the whole file
  std::filesystem::path path{};
  std::shared_ptr<const thumb_cache::DecoderRegistry> registry{};
  thumb_cache::SourceKind expected{};  // what the pipeline's probe found
  compute::Sender<DecodeOutcome> reply{};
};

struct OrientJob {
  util::RgbaImage image{};
  std::uint32_t orientation = 1;
  compute::Sender<util::RgbaImage> reply{};
};

using EncodeOutcome = Result<pipeline::EncodedThumb, thumb_cache::WebpEncodeError>;

struct EncodeJob {
  util::RgbaImage image{};  // upright
  compute::Sender<EncodeOutcome> reply{};
};

// The first decoder (in registry order) whose probe names the expected format
// decodes a preview at kPreviewEdge; none naming it: "decoder unavailable: no
// registered decoder matched after probe".
void probe_on_pool(DecodeJob job);

// orient_pixels with the EXIF orientation.
void preview_on_pool(OrientJob job);

// The import thumbnail: fitted within 512 and encoded; nothing is written here.
void encode_thumb_on_pool(EncodeJob job);

}  // namespace vornelic::import
