#pragma once
// ViewStore: this computer's rendered copies of one library's photos for the
// viewer (render.h says which and how), kept in a bounded cache of their own
// beside the thumbnail cache (a ThumbCache, least recently used first out),
// named by content hash, orientation and edge. Requests for one copy at once
// render it once. Blocking: callers run it on the runtime's blocking pool; the
// pixel work goes to the foreground compute pool.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "core/jobs/single_flight.h"
#include "core/util/result.h"
#include "core/util/uuid.h"
#include "core/view_image/render.h"

namespace vornelic::library {
struct Library;
}
namespace vornelic::thumb_cache {
class ThumbCache;
}

namespace vornelic::view_image {

struct ViewRequest {
  Uuid id;
  std::uint32_t edge = 0;  // the longer edge asked for; 0: full size
};

class ViewStore : public std::enable_shared_from_this<ViewStore> {
 public:
  // A fitted copy is about 1 MB, a full-size one a few: some hundreds of photos.
  static constexpr std::uint64_t kDefaultCapacity = 1ull << 30;

  explicit ViewStore(std::filesystem::path cache_dir, std::uint64_t capacity_bytes = kDefaultCapacity)
      : cache_dir_(std::move(cache_dir)), capacity_(capacity_bytes) {}

  // The asset's photo as WebP within the request's edge, from the cache or
  // rendered from its original (read beneath the library root, no link).
  [[nodiscard]] Result<std::string, ViewError> view(library::Library& library, const ViewRequest& request);

  const std::filesystem::path& cache_dir() const { return cache_dir_; }
  // Renders run so far (a joined or cached request runs none).
  std::uint64_t renders() const { return renders_->load(); }

 private:
  using Outcome = Result<std::string, ViewError>;
  std::shared_ptr<thumb_cache::ThumbCache> cache();

  std::filesystem::path cache_dir_;
  std::uint64_t capacity_;
  std::once_flag cache_once_;
  std::shared_ptr<thumb_cache::ThumbCache> cache_;
  std::shared_ptr<std::atomic<std::uint64_t>> renders_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  jobs::SingleFlight<std::string, Outcome> flights_;
};

}  // namespace vornelic::view_image
