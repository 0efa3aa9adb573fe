#pragma once
// The face pass: every asset whose face scan is pending, oldest import first, in
// batches of 32, one analysis at a time on the background pool; each asset's
// faces stored with its status in one step and then handed to the clusterer,
// the clusterer's assignments stored after every batch and whenever the pass
// ends, however it ends. Its progress is the stored status record.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/faces/analysis.h"
#include "core/faces/face_store.h"
#include "core/jobs/pass_runner.h"
#include "core/library/db/error.h"
#include "core/util/result.h"

namespace vornelic::library {
struct Library;
}

namespace vornelic::faces::face_pipeline {

struct FaceScanCounts {
  std::uint64_t pending = 0;  // assets outside the trash still waiting for a face scan
  std::uint64_t total = 0;    // assets outside the trash
  // Of `pending`, the ones the pass can find faces in: a video's file does not
  // decode as a photo, so the pass only marks it (the "photos not scanned yet").
  std::uint64_t pending_photos = 0;
};

[[nodiscard]] Result<FaceScanCounts, library::db::DbError> pending_face_scan_counts(library::Library& library);

struct FaceJobConfig {
  std::filesystem::path library_root;
  // Whether the library folder answers (asked when a file does not decode: a
  // share that went away is no broken photo).
  std::function<bool()> share_answers = [] { return true; };
  std::uint32_t batch_size = 32;
  float min_face_px = 60.0f;
  float min_score = 0.6f;
  float pose_tolerance = 0.6f;
  std::uint32_t flush_every = 64;
  // An asset whose faces cannot be written this many times in a row is marked
  // 'processing_failed' instead of staying first in line for ever.
  std::uint32_t write_attempts = 3;
  // Crash tests stop the pass at named points: "faces_stored" after an asset's
  // faces and status are committed.
  std::function<void(std::string_view)> at_stage{};
};

// The open library's root and its share probe.
FaceJobConfig face_job_config(library::Library& library);

struct AnalysisContext {
  std::shared_ptr<const FaceModels> models;
  DecodeFn decode = decode_image;
  // One analysis at a time: one photo's pixels lent to the next.
  std::shared_ptr<PixelScratch> scratch = std::make_shared<PixelScratch>();
};

// How a pass ended without an error.
struct FacePassResult {
  std::uint32_t handled = 0;
  bool cancelled = false;
  // The library folder stopped answering: nothing was finished, the pending
  // assets wait (no new last-run time), the caller waits for the folder.
  bool share_unanswered = false;
  bool operator==(const FacePassResult&) const = default;
};

// The cycles of the pass. `pass` gives the cancellation and the activity gate.
[[nodiscard]] Result<FacePassResult, FaceError> face_pass_job(const FaceJobConfig& config, library::Library& library,
                                                              const AnalysisContext& context,
                                                              SharedClusterer& clusterer, jobs::PassContext& pass);

// The face models of the pass, or the text of why there are none.
using ModelSource = std::function<Result<std::shared_ptr<const FaceModels>, std::string>()>;

// The driver: a clusterer seeded with every stored face that has a person,
// the faces a killed or failed pass left without one added to it again, the
// models, the cycles, and a last flush on every way out. Errors are texts.
[[nodiscard]] Result<FacePassResult, std::string> run_face_pass(library::Library& library, jobs::PassContext& pass,
                                                                const ModelSource& models,
                                                                const FaceJobConfig& config);

}  // namespace vornelic::faces::face_pipeline
