#pragma once
// The compute-pool work of a file's import: decode the source at thumbnail
// size, turn it upright, fit and encode the thumbnail. Plain functions, run on
// the background pool through compute::run_on_pool, which logs and reports
// whatever escapes them.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/import/pipeline.h"
#include "core/thumb_cache/render.h"
#include "core/thumb_cache/decode_error.h"
#include "core/thumb_cache/still_decoder.h"
#include "core/util/result.h"
#include "core/util/rgba_image.h"

namespace vornelic::import {

using DecodeOutcome = Result<thumb_cache::ThumbnailSource, thumb_cache::DecodeError>;
using EncodeOutcome = Result<pipeline::EncodedThumb, thumb_cache::WebpEncodeError>;

// The longer edge the decode asks for: the import thumbnail's.
inline constexpr std::uint32_t kPreviewEdge = 512;

// The first decoder (in registry order) whose probe names `expected` (what the
// pipeline's probe found) decodes a preview at kPreviewEdge; none naming it:
// "decoder unavailable: no registered decoder matched after probe".
DecodeOutcome decode_preview(std::string_view bytes, const std::filesystem::path& path,
                             const thumb_cache::DecoderRegistry& registry, thumb_cache::SourceKind expected);

// orient_pixels with the EXIF orientation.
util::RgbaImage orient_preview(util::RgbaImage image, std::uint32_t orientation);

// The import thumbnail of an upright image: fitted within 512 and encoded;
// nothing is written here.
EncodeOutcome encode_thumb(util::RgbaImage upright);

}  // namespace vornelic::import
