#include "app/map_scheme.h"

#include <utility>

#include "app/commands/map.h"

namespace vornelic::app::map_scheme {
namespace {

// What the map library reads each kind as: tiles as protobuf, the documents
// without an extension (styles/..., planet) as JSON.
std::string content_type_of(std::string_view path) {
  if (path.ends_with(".pbf") || path.ends_with(".mvt")) return "application/x-protobuf";
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.find('.') == std::string_view::npos) return "application/json";
  return std::string(file_schemes::content_type_for(path));
}

// Readable by the page, whose own scheme is another origin; never kept by the
// web view, whose copy would hide from the page that a resource is gone.
void common_headers(file_schemes::Response& r) {
  r.headers.emplace_back("Access-Control-Allow-Origin", "*");
  r.headers.emplace_back("Cache-Control", "no-store");
}

}  // namespace

std::string resource_path(std::string_view uri) {
  const std::string prefix = std::string(kScheme) + "://";
  std::string_view rest = uri.starts_with(prefix) ? uri.substr(prefix.size()) : uri;
  if (auto decoded = file_schemes::percent_decode(rest)) return std::move(*decoded);
  return std::string(rest);
}

int status_for_code(std::string_view code) {
  if (code == "invalid_path") return 400;
  if (code == "unavailable") return 404;
  return 500;
}

file_schemes::Response serve(MapState& state, std::string_view uri) {
  const std::string path = resource_path(uri);
  file_schemes::Response r;
  auto content = commands::map_resource_content(state, path);
  if (content) {
    r.content_type = content_type_of(path);
    r.body = std::move(*content);
  } else {
    r.status = status_for_code(content.error().code_name());
    r.content_type = "application/json";
    r.body = commands::map_error_json(content.error()).dump();
  }
  common_headers(r);
  return r;
}

}  // namespace vornelic::app::map_scheme
