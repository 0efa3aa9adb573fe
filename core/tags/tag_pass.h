#pragma once
// The tagging pass: every live photo, live photo and video whose 512-pixel
// thumbnail exists and whose tag_status is 'pending' gets at most four labels,
// in batches of 32 re-read before each batch, one asset at a time on the
// background pool. An asset's rows, its tag search text and its status change
// in one transaction, so a pass stopped anywhere (cancelled, killed) leaves
// each asset either untouched and pending or finished, and the next pass takes
// up exactly the pending rest.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/jobs/pass_runner.h"
#include "core/library/db/connection.h"
#include "core/library/db/pool.h"
#include "core/tags/index_error.h"
#include "core/tags/label_score.h"
#include "core/util/result.h"
#include "core/util/rgba_image.h"
#include "core/util/uuid.h"

namespace vornelic::tags {

inline constexpr std::string_view kIndexerTarget = "vornelic_tag::indexer";
inline constexpr std::uint32_t kThumbnailSize = 512;

// Why an image earned no labels: the model failed on it, or gave something the
// label vectors cannot be scored against. Either marks the asset
// 'processing_failed'.
struct EncodeFailure {
  std::string message;
  // The run was stopped by the pass's cancel: not the asset's fault, it stays
  // pending and the batch ends.
  bool cancelled = false;
};

// One image to its labels (the scene encoder and the scorer).
using TagImageFn = std::function<Result<std::vector<LabelScore>, EncodeFailure>(const util::RgbaImage&)>;
// The thumbnail at a library-relative path, decoded; the failure text names it.
using LoadThumbnailFn =
    std::function<Result<util::RgbaImage, std::string>(const std::filesystem::path& root, std::string_view path)>;
// Whether the library folder answers now (after a thumbnail could not be read).
using ShareCheckFn = std::function<bool()>;

struct PendingTagAsset {
  Uuid id;
  std::string path;  // of the 512-pixel thumbnail, library-relative
};

struct TagIndexConfig {
  std::optional<std::int64_t> imported_since{};  // inclusive
  std::filesystem::path root;
  TagImageFn tag_image;
  LoadThumbnailFn load_thumbnail;
  ShareCheckFn share_check = [] { return true; };
  std::uint32_t batch_size = 32;
  // Crash tests stop the pass at named points: "tags_written" inside an
  // asset's transaction before its commit, "tags_stored" after it.
  std::function<void(std::string_view)> at_stage{};
};

// The config with the defaults: no bound, the thumbnail reader below, a share
// that always answers.
TagIndexConfig job_input(std::filesystem::path root, TagImageFn tag_image);

// Reads the thumbnail beneath the root (no link, regular files, at most
// 16 MiB) and decodes it by its content: "reading <path>: <cause>".
[[nodiscard]] Result<util::RgbaImage, std::string> load_thumbnail(const std::filesystem::path& root,
                                                                  std::string_view path);

// Assets the pass would take up (saturating at 4294967295).
[[nodiscard]] Result<std::uint32_t, TagIndexError> count_pending(library::db::Pool& pool,
                                                                 std::optional<std::int64_t> imported_since);

[[nodiscard]] Result<void, TagIndexError> set_tag_status(library::db::Connection& conn, const Uuid& asset,
                                                         std::string_view status);
[[nodiscard]] Result<void, TagIndexError> mark_tag_status(library::db::Pool& pool, const Uuid& asset,
                                                          std::string_view status);

// One batch: the assets finished in it (labels stored or marked failed). An
// unreadable thumbnail while the share does not answer ends the batch early
// with that asset left pending; `share_unanswered` then turns true.
[[nodiscard]] Result<std::uint32_t, TagIndexError> scan_batch(const TagIndexConfig& config, library::db::Pool& pool,
                                                              jobs::PassContext& pass, std::uint32_t total,
                                                              std::uint32_t done_before,
                                                              bool* share_unanswered = nullptr);

// The batches of one driver run with their messages: Started {total}, a
// Progress per asset, then Finished {scanned, cancelled} or Failed. After
// each batch `after_batch` runs (the artifact export). The finished count, or
// the failed batch's text. A share that stopped answering ends the run as
// cancelled, with `share_unanswered` set: the caller waits for the share and
// runs again.
[[nodiscard]] Result<std::uint32_t, std::string> run_batches(const TagIndexConfig& config, library::db::Pool& pool,
                                                             jobs::PassContext& pass,
                                                             const std::function<void()>& after_batch = {},
                                                             bool* share_unanswered = nullptr);

}  // namespace vornelic::tags
