/*
 * Connects the op log to the album and face writers and to the derived-artifact ingest;
 * std::call_once lets several threads open libraries at the same time while the registration runs
 * a single time.
 */
#include "core/library/op_appliers.h"

#include <mutex>

#include "core/albums/log.h"
#include "core/derived/ingest.h"
#include "core/faces/person_log.h"
#include "core/oplog/reader.h"

namespace vornelic::library {

void register_op_appliers() {
  static std::once_flag once;
  std::call_once(once, [] {
    albums::log::register_op_appliers();
    faces::person_log::register_op_appliers();
    oplog::reader::set_artifact_ingest([](Library& library) -> Result<void, LibraryError> {
      VORNELIC_TRY_VOID(derived::ingest::ingest_all(library));
      return {};
    });
  });
}

}  // namespace vornelic::library
