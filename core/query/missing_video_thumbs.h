#pragma once
// Live videos without any thumbnail row: the page renders a frame of each with
// its own media engine and hands it back.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/library/db/pool.h"
#include "core/library/error.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::query {

struct MissingVideoThumb {
  Uuid id;
  std::string original_path;  // absolute, lossy UTF-8
  std::optional<std::string> mime_type;

  bool operator==(const MissingVideoThumb&) const = default;
};

nlohmann::ordered_json to_json(const std::vector<MissingVideoThumb>& rows);

namespace missing_video_thumbs {

// The most recently imported first, ties by id; videos whose file is missing too.
[[nodiscard]] Result<std::vector<MissingVideoThumb>, library::LibraryError> list(library::db::Pool& pool,
                                                                                const std::filesystem::path& root);

}  // namespace missing_video_thumbs
}  // namespace vornelic::query
