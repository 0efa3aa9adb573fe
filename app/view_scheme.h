#pragma once
// The `vornelic-view` scheme: a photo of the open library that the web view
// cannot decode itself, rendered by the core's decoders for the viewer as
// `vornelic-view://localhost/<asset id>/<longer edge in pixels, or "full">`.
// Photos the web view shows itself keep coming from the `asset` scheme.
// Headless: the GTK glue hands in the request and sends the answer.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "app/file_schemes.h"
#include "app/state.h"
#include "core/view_image/view_store.h"

namespace vornelic::app::view_scheme {

inline constexpr std::string_view kViewScheme = "vornelic-view";

// The rendered copies of the open library on this computer: one store per
// library, in <base>/<library uuid>, made when the library is first asked for.
class ViewImages {
 public:
  // No base: nothing is kept, every request renders.
  explicit ViewImages(std::optional<std::filesystem::path> base_dir,
                      std::uint64_t capacity_bytes = view_image::ViewStore::kDefaultCapacity)
      : base_dir_(std::move(base_dir)), capacity_(capacity_bytes) {}

  std::shared_ptr<view_image::ViewStore> store_for(const std::shared_ptr<library::Library>& library);

 private:
  std::optional<std::filesystem::path> base_dir_;
  std::uint64_t capacity_;
  std::mutex mutex_;
  std::weak_ptr<library::Library> library_;
  std::shared_ptr<view_image::ViewStore> store_;
};

// "<asset id>/<edge>" with a decimal edge, or "<asset id>/full" (edge 0).
std::optional<view_image::ViewRequest> parse_view_path(std::string_view path);

// One request: 200 with WebP bytes, or an empty "no-store" refusal: 404 without
// a library, for an unknown asset, a video or a missing original; 403 for a
// malformed request or an original that may not be read (outside the root,
// through a link, not a regular file); 415 when it does not decode; 500 for
// other failures. Blocking: runs on the blocking pool.
file_schemes::Response serve_view(ViewImages& images, const LibraryState& state, std::string_view uri);

}  // namespace vornelic::app::view_scheme
