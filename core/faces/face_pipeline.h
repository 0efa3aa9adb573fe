#pragma once
// The face pass's bookkeeping that maintenance reads before touching face crops.
#include <cstdint>

#include "core/library/db/error.h"
#include "core/util/result.h"

namespace vornelic::library {
struct Library;
}

namespace vornelic::faces::face_pipeline {

struct FaceScanCounts {
  std::uint64_t pending = 0;  // assets outside the trash still waiting for a face scan
  std::uint64_t total = 0;    // assets outside the trash
};

[[nodiscard]] Result<FaceScanCounts, library::db::DbError> pending_face_scan_counts(library::Library& library);

}  // namespace vornelic::faces::face_pipeline
