/*
 * Answers the viewer's requests for rendered photos. serve_view takes the open library, turns the
 * URI into an asset id and an edge, and asks that library's store for the bytes, which become a
 * WebP response or a failure status. ViewImages holds the one store in use behind a mutex and
 * replaces it when a request brings another library.
 */
#include "app/view_scheme.h"

#include <charconv>

#include "core/library/library.h"
#include "core/observability/log.h"

namespace vornelic::app::view_scheme {
namespace {

using file_schemes::Response;
using Kind = view_image::ViewError::Kind;
constexpr std::string_view kTarget = "vornelic_app_lib::view_scheme";

int status_of(const view_image::ViewError& error) {
  switch (error.kind()) {
    case Kind::NoAsset:
    case Kind::NotAStill:
    case Kind::Missing: return 404;
    case Kind::Refused: return 403;
    case Kind::Undecodable: return 415;
    case Kind::Unreadable:
    case Kind::Encode:
    case Kind::Lost: return 500;
  }
  return 500;
}

}  // namespace

std::shared_ptr<view_image::ViewStore> ViewImages::store_for(const std::shared_ptr<library::Library>& library) {
  std::lock_guard lock(mutex_);
  // library_ is weak, so it does not keep a closed library alive. Once expired it locks to null
  // and cannot match a new library that happens to get the same address.
  if (!store_ || library_.lock() != library) {
    const std::filesystem::path dir =
        base_dir_ ? *base_dir_ / library->manifest.library_uuid.to_string() : std::filesystem::path();
    store_ = std::make_shared<view_image::ViewStore>(dir, capacity_);
    library_ = library;
  }
  return store_;
}

std::optional<view_image::ViewRequest> parse_view_path(std::string_view path) {
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto id = Uuid::parse(path.substr(0, slash));
  const std::string_view edge_text = path.substr(slash + 1);
  if (!id || edge_text.empty()) return std::nullopt;
  if (edge_text == "full") return view_image::ViewRequest{*id, 0};
  std::uint32_t edge = 0;
  const auto [end, ec] = std::from_chars(edge_text.data(), edge_text.data() + edge_text.size(), edge);
  // The whole text must be digits: "512px" stops early and 4294967296 overflows, so both are
  // refused. A written 0 is refused too, since edge 0 stands for "full".
  if (ec != std::errc() || end != edge_text.data() + edge_text.size() || edge == 0) return std::nullopt;
  return view_image::ViewRequest{*id, edge};
}

Response serve_view(ViewImages& images, const LibraryState& state, std::string_view uri) {
  // The request keeps its library even when the user switches meanwhile.
  auto library = state.library();
  if (!library) return Response::failure(404);
  auto path = file_schemes::requested_file(uri);
  auto request = path ? parse_view_path(*path) : std::nullopt;
  if (!request) return Response::failure(403);
  // The returned shared pointer keeps this store alive until view is done, even if another request
  // replaces it meanwhile.
  auto bytes = images.store_for(library)->view(*library, *request);
  if (!bytes) {
    const int status = status_of(bytes.error());
    // 415 and 500 are logged; 404 and 403 are answered without a log line.
    if (status >= 415)
      log::warn(kTarget, "could not render a photo for the viewer",
                {{"asset", request->id.to_string()}, {"error", bytes.error().display()}});
    return Response::failure(status);
  }
  Response response;
  response.content_type = "image/webp";
  response.body = std::move(*bytes);
  return response;
}

}  // namespace vornelic::app::view_scheme
