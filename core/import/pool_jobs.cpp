#include "core/import/pool_jobs.h"

#include <algorithm>

#include "core/util/orientation.h"

namespace vornelic::import {

void probe_on_pool(DecodeJob job) {
  const std::string_view bytes = *job.bytes;
  for (const auto& decoder : job.registry->decoders()) {
    if (decoder->matches(bytes, job.path) != job.expected) continue;
    auto preview = decoder->decode_for_thumbnail(bytes, kPreviewEdge);
    if (!preview) {
      job.reply.send(fail(std::move(preview).error()));
    } else {
      job.reply.send(std::move(*preview));
    }
    return;
  }
  job.reply.send(fail(thumb_cache::DecodeError::unavailable("no registered decoder matched after probe")));
}

void preview_on_pool(OrientJob job) { job.reply.send(util::orient_pixels(std::move(job.image), job.orientation)); }

void encode_thumb_on_pool(EncodeJob job) {
  // A JPEG's thumbnail decode arrives fitted already: it is encoded as it is.
  const util::RgbaImage fitted = std::max(job.image.width, job.image.height) <= thumb_cache::kThumbEdge
                                     ? std::move(job.image)
                                     : thumb_cache::fit_within(job.image, thumb_cache::kThumbEdge);
  auto bytes = thumb_cache::encode_webp_lossy(fitted);
  if (!bytes) {
    job.reply.send(fail(bytes.error()));
    return;
  }
  job.reply.send(pipeline::EncodedThumb{std::move(*bytes), thumb_cache::kThumbEdge, fitted.width, fitted.height});
}

}  // namespace vornelic::import
