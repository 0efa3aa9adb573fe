#pragma once
// MapError: the error of every map command, {"code", "message"}; the code tells
// the interface whether to show the basemap-unavailable panel.
#include <string>
#include <string_view>

#include "core/library/db/error.h"

namespace vornelic::map {

enum class MapErrorCode { invalid_path, unavailable, storage };

struct MapError {
  MapErrorCode code = MapErrorCode::storage;
  std::string message;

  std::string_view code_name() const {
    switch (code) {
      case MapErrorCode::invalid_path: return "invalid_path";
      case MapErrorCode::unavailable: return "unavailable";
      case MapErrorCode::storage: return "storage";
    }
    return "storage";
  }

  // "invalid map resource path: <reason>"
  static MapError invalid_path(std::string_view reason) {
    return {MapErrorCode::invalid_path, "invalid map resource path: " + std::string(reason)};
  }
  // "map resource <key> is not available offline"
  static MapError not_available(std::string_view key) {
    return {MapErrorCode::unavailable, "map resource " + std::string(key) + " is not available offline"};
  }
  // "map storage: <text>"
  static MapError storage(std::string_view text) {
    return {MapErrorCode::storage, "map storage: " + std::string(text)};
  }
  static MapError storage(const library::db::DbError& e) { return storage(e.display()); }
  // "map resource <key> is corrupt: <decoder text>"
  static MapError corrupt(std::string_view key, std::string_view message) {
    return {MapErrorCode::storage, "map resource " + std::string(key) + " is corrupt: " + std::string(message)};
  }
};

}  // namespace vornelic::map
