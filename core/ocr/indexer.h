#pragma once
// The text recognition pass: the photos whose text is pending, oldest import
// first, in batches of 32 read afresh before each batch (a pass stops at any
// asset and the next takes up the rest), one photo at a time on the background
// pool; each photo's page stored with its status, or its failure state. A
// photo that does not decode while the library folder does not answer is no
// broken photo: it stays pending and the pass ends as the folder's.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/jobs/pass_runner.h"
#include "core/library/db/connection.h"
#include "core/library/initialize.h"
#include "core/ocr/index_error.h"
#include "core/ocr/pack_engine.h"
#include "core/util/result.h"
#include "core/util/rgba_image.h"
#include "core/util/uuid.h"

namespace vornelic::library {
struct Library;
}

namespace vornelic::ocr::indexer {

// The photo decoder the pass's jobs use: root, library-relative path, EXIF orientation.
using PhotoDecoder = std::function<Result<util::RgbaImage, std::string>(const std::filesystem::path&,
                                                                         std::string_view, std::uint32_t)>;

struct OcrIndexConfig {
  std::optional<std::int64_t> imported_since{};  // only photos imported at or after it
  std::filesystem::path root;
  // Whether the library folder answers (asked when a photo does not decode).
  std::function<bool()> share_answers = [] { return true; };
  std::uint32_t batch_size = 32;  // keeps every catalog read short
  // Crash tests: hears the stages of each page's store (save_ocr_page).
  std::function<void(std::string_view)> at_stage{};
};

// The open library's root and its share check: a folder that does not answer
// marks the lease's jobs as having lost the share and cancels them.
OcrIndexConfig job_input(library::Library& library);

struct PendingOcrAsset {
  Uuid id;
  std::string original_path;
  std::uint32_t orientation = 1;  // NULL or out of range reads as 1
};

[[nodiscard]] Result<std::uint32_t, OcrIndexError> count_pending(const library::initialize::CatalogPool& pool,
                                                                 std::optional<std::int64_t> imported_since);
[[nodiscard]] Result<void, OcrIndexError> set_ocr_status(library::db::Connection& conn, const Uuid& asset_id,
                                                         std::string_view status);
[[nodiscard]] Result<void, OcrIndexError> mark_ocr_status(const library::initialize::CatalogPool& pool,
                                                          const Uuid& asset_id, std::string_view status);

struct BatchResult {
  std::uint32_t finished = 0;
  bool share_lost = false;  // a photo did not decode and the folder did not answer
};

// One batch. `done_before` and `total` are for the progress messages.
[[nodiscard]] Result<BatchResult, OcrIndexError> scan_batch(const OcrIndexConfig& config,
                                                            const library::initialize::CatalogPool& pool,
                                                            const std::shared_ptr<const OcrEngine>& engine,
                                                            const PhotoDecoder& decoder, jobs::PassContext& pass,
                                                            std::uint32_t total, std::uint32_t done_before,
                                                            std::int64_t scan_time);

struct OcrPassResult {
  std::uint32_t finished = 0;
  bool cancelled = false;
  bool share_unanswered = false;  // ended because the folder went away: run again once it answers
  bool operator==(const OcrPassResult&) const = default;
};

// The driver of one run: the pending count, Started, batches until none is
// left or the pass is cancelled, then Finished (or Failed with the error,
// which is also the result). Messages go to the pass's sink. `after_batch`
// runs after every batch that did not fail (the artifacts go out there).
[[nodiscard]] Result<OcrPassResult, std::string> ocr_pass_job(const OcrIndexConfig& config,
                                                              const library::initialize::CatalogPool& pool,
                                                              const std::shared_ptr<const OcrEngine>& engine,
                                                              const PhotoDecoder& decoder, jobs::PassContext& pass,
                                                              std::int64_t scan_time,
                                                              const std::function<void()>& after_batch = {});

}  // namespace vornelic::ocr::indexer
