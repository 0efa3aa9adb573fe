/*
 * Fills in missing crop files in two phases. The catalog is read to its end first, giving one
 * group per asset that lacks at least one crop; then each group's asset is decoded once and its
 * crops are written. Only the listing can fail the whole run: a failed decode or write is logged
 * and passed over, and since the listing goes by which files exist, a later run finds the same
 * face again.
 */
#include "core/faces/face_crops_backfill.h"

#include <algorithm>
#include <limits>
#include <spdlog/spdlog.h>

#include "core/faces/crop_rect.h"
#include "core/faces/face_crops.h"
#include "core/library/library.h"
#include "core/query/asset_image.h"

namespace vornelic::faces::face_crops {
namespace {

// Clamps instead of wrapping: 0 plus 5,000,000,000 gives 4,294,967,295, where a plain cast would
// give 705,032,704.
std::uint32_t add_saturating(std::uint32_t a, std::uint64_t b) {
  const std::uint64_t sum = std::uint64_t{a} + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

nlohmann::ordered_json event(const char* type) {
  nlohmann::ordered_json e = nlohmann::ordered_json::object();
  e["type"] = type;
  return e;
}

Result<std::vector<AssetFaceGroup>, std::string> missing_crops(library::Library& library) {
  auto conn = library.pool->acquire();
  if (!conn) return fail(library::LibraryError(conn.error()).display());
  // The order by asset is what makes grouping work, since group_faces_by_asset compares with the
  // last group only.
  auto st = (*conn)->prepare(
      "SELECT f.id, f.asset_id, f.bbox_x, f.bbox_y, f.bbox_w, f.bbox_h, a.original_hash\n"
      "FROM faces f\n"
      "JOIN assets a ON a.id = f.asset_id\n"
      "ORDER BY f.asset_id ASC, f.id ASC");
  if (!st) return fail(library::LibraryError(st.error()).display());
  std::vector<AssetFaceGroup> groups;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(library::LibraryError(row.error()).display());
    if (!*row) break;
    const std::string face_text = st->column_text(0);
    const auto face = Uuid::parse(face_text);
    if (!face) return fail(library::LibraryError::database("face id `" + face_text + "` is no UUID").display());
    // One asset whose hash is not 32 bytes must not stop every other crop.
    const auto blob = st->column_type(6) == library::db::ColumnType::Blob ? st->column_blob_view(6)
                                                                          : std::span<const std::uint8_t>{};
    if (blob.size() != 32) {
      spdlog::warn("face crop backfill: no content hash (face_id={})", face_text);
      continue;
    }
    // The bytes are copied out because the view belongs to the current row and the next step ends
    // it.
    hash::ContentHash hash;
    std::copy(blob.begin(), blob.end(), hash.bytes.begin());
    // Faces that have their crop are left out here, so they neither cause a decode nor raise the
    // decode size. An asset with all crops present forms no group and is not part of the total.
    if (existing_crop_path(library.root, hash, *face)) continue;
    const std::string asset_text = st->column_text(1);
    const auto asset = Uuid::parse(asset_text);
    if (!asset) return fail(library::LibraryError::database("asset id `" + asset_text + "` is no UUID").display());
    group_faces_by_asset(groups, *asset, hash,
                         GroupFace{st->column_double(2), st->column_double(3), st->column_double(4),
                                   st->column_double(5), *face});
  }
  return groups;
}

}  // namespace

void group_faces_by_asset(std::vector<AssetFaceGroup>& groups, const Uuid& asset, const hash::ContentHash& hash,
                          const GroupFace& face) {
  // Rows for assets A, A, B give two groups; A, B, A would give three and decode A twice.
  if (groups.empty() || groups.back().asset_id != asset) groups.push_back({{}, asset, hash});
  groups.back().faces.push_back(face);
}

std::uint32_t backfill_worker(const std::filesystem::path& root, const util::RgbaImage& image,
                              const AssetFaceGroup& group) {
  std::uint32_t present = 0;
  for (const GroupFace& f : group.faces) {
    // The box is in fractions of the image, so it fits whatever size the asset was decoded at.
    if (auto written = write_face_crop(root, group.hash, f.id, image, f.x, f.y, f.w, f.h); !written) {
      spdlog::warn("face crop backfill: write failed (face_id={}, error={})", f.id.to_string(), written.error());
      continue;
    }
    present = add_saturating(present, 1);
  }
  return present;
}

Result<std::uint32_t, std::string> backfill(library::Library& library, jobs::PassContext& pass) {
  auto groups = missing_crops(library);
  if (!groups) {
    auto failed = event("failed");
    // The text is copied into the event before the return below moves it away.
    failed["message"] = groups.error();
    pass.emit(failed);
    return fail(std::move(groups.error()));
  }
  const std::uint32_t total = add_saturating(0, groups->size());
  auto started = event("started");
  started["total"] = total;
  pass.emit(started);
  std::uint32_t generated = 0, done = 0;
  for (const AssetFaceGroup& group : *groups) {
    // Asked between assets only, so a group once begun gets all its crops tried.
    if (!pass.may_go_on()) break;
    std::uint32_t edge = 0;
    // The largest edge that one of the faces asks for wins: needs of 800 and 2000 decode at 2000,
    // which serves both.
    for (const GroupFace& f : group.faces) edge = std::max(edge, crop_decode_edge(f.w, f.h));
    auto image = query::asset_image::decode_asset_rgba_max_edge(library, group.asset_id.to_string(), edge);
    if (!image) {
      spdlog::warn("face crop backfill: decode failed (asset_id={}, error={})", group.asset_id.to_string(),
                   image.error());
    } else {
      generated = add_saturating(generated, backfill_worker(library.root, *image, group));
    }
    // Counts assets tried, failed decodes included, so done reaches total unless the pass is
    // stopped; generated counts crops.
    done = add_saturating(done, 1);
    pass.progress(done, total);
    auto progress = event("progress");
    progress["done"] = done;
    progress["total"] = total;
    pass.emit(progress);
  }
  auto finished = event("finished");
  finished["generated"] = generated;
  finished["cancelled"] = pass.cancelled();
  pass.emit(finished);
  return generated;
}

}  // namespace vornelic::faces::face_crops
