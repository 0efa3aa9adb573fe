#pragma once
// What every file of one import or adoption run shares, and what one planned
// file is.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/hash/content_hash.h"
#include "core/import/destination.h"
#include "core/import/pool_jobs.h"
#include "core/library/device_context.h"
#include "core/oplog/journal.h"
#include "core/thumb_cache/still_decoder.h"
#include "core/util/uuid.h"

namespace vornelic::import {

struct ImportContext {
  std::filesystem::path root{};
  std::shared_ptr<const thumb_cache::DecoderRegistry> decoders{};
  std::shared_ptr<const library::Clock> clock{};  // stamps the journal's ops
  Uuid device{};                                  // this device's id in the library
  std::int32_t importer_offset_minutes = 0;       // minutes east of UTC
  bool record_file_ops = true;                    // journal a new asset's placement as file_added
  // The orientation work (a test stands in its own).
  util::RgbaImage (*orient_job)(util::RgbaImage, std::uint32_t) = orient_preview;
  // One catalog write of the run at a time: the files wait here for each other
  // instead of in SQLite's busy handler, which sleeps in growing steps.
  std::shared_ptr<std::mutex> catalog_writes = std::make_shared<std::mutex>();
  std::function<void(std::string_view)> at_stage{};  // RunRequest::at_stage

  oplog::StampContext stamp() const { return oplog::StampContext{*clock, device}; }
};

// Without an EXIF time, a file's capture time comes from where it is placed
// and its modification time (folder_dates.h), never from the caller.
struct ImportItem {
  destination::FilePlacement placement{};
  std::filesystem::path source{};
  std::optional<hash::ContentHash> known_hash{};  // not hashed again when given
  // Called once the file's pool work is over and its bytes are dropped, before
  // its thumbnail and row go to the disk: a run lets the next file start its
  // own pool work then. Not called when the import ends earlier.
  std::function<void()> after_pool_work{};
};

// Wall clock in Unix ms: 0 before 1970, capped at the largest signed 64-bit value.
std::int64_t now_ms();

}  // namespace vornelic::import
