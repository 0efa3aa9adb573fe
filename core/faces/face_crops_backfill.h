#pragma once
// The crop back-fill: every stored face whose crop file is missing (faces that
// came from another device's results) gets one, each asset decoded once for all
// its faces at the smallest scale that still serves the smallest of them.
#include <cstdint>
#include <string>
#include <vector>

#include "core/hash/content_hash.h"
#include "core/jobs/pass_runner.h"
#include "core/util/result.h"
#include "core/util/rgba_image.h"
#include "core/util/uuid.h"

namespace vornelic::library {
struct Library;
}

namespace vornelic::faces::face_crops {

struct GroupFace {
  double x = 0, y = 0, w = 0, h = 0;
  Uuid id;
};

struct AssetFaceGroup {
  std::vector<GroupFace> faces;
  Uuid asset_id;
  hash::ContentHash hash;
};

// Appends to the last group when it is the same asset, else opens a new one.
void group_faces_by_asset(std::vector<AssetFaceGroup>& groups, const Uuid& asset, const hash::ContentHash& hash,
                          const GroupFace& face);

// The faces of the group whose crop is there afterwards.
std::uint32_t backfill_worker(const std::filesystem::path& root, const util::RgbaImage& image,
                              const AssetFaceGroup& group);

// The whole back-fill as one pass: events started {total}, progress {done,
// total} per asset, finished {generated, cancelled}, or failed {message}. A
// face whose asset has no usable content hash is skipped with a warning.
[[nodiscard]] Result<std::uint32_t, std::string> backfill(library::Library& library, jobs::PassContext& pass);

}  // namespace vornelic::faces::face_crops
