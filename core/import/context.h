#pragma once
// What every file of one import or adoption run shares, and what one planned
// file is.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/hash/content_hash.h"
#include "core/import/destination.h"
#include "core/import/pool_jobs.h"
#include "core/library/device_context.h"
#include "core/oplog/journal.h"
#include "core/thumb_cache/still_decoder.h"
#include "core/util/uuid.h"

namespace vornelic::import {

namespace store {
struct WaitingRow;
}

// The catalog writes of a run, one at a time: the files wait here for each
// other instead of in SQLite's busy handler, which sleeps in growing steps.
// The rows of files that come while another transaction is written go in
// together in the next one (store::insert_asset), which flushes the log once
// for them all.
struct CatalogWrites {
  std::mutex turn;  // held for each write of the run to the catalog
  std::mutex lock;  // guards the rest
  std::condition_variable written;
  std::vector<store::WaitingRow*> waiting;
  bool writing = false;
};

struct ImportContext {
  std::filesystem::path root{};
  std::shared_ptr<const thumb_cache::DecoderRegistry> decoders{};
  std::shared_ptr<const library::Clock> clock{};  // stamps the journal's ops
  Uuid device{};                                  // this device's id in the library
  std::int32_t importer_offset_minutes = 0;       // minutes east of UTC
  bool record_file_ops = true;                    // journal a new asset's placement as file_added
  // The orientation work (a test stands in its own).
  util::RgbaImage (*orient_job)(util::RgbaImage, std::uint32_t) = orient_preview;
  std::shared_ptr<CatalogWrites> catalog_writes = std::make_shared<CatalogWrites>();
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
