#pragma once
// The media-type back-fill of every library open: classifies the assets still
// marked 'pending', in batches, under the library's analysis lease.
#include <cstddef>
#include <string>
#include <vector>

#include "core/jobs/pass_runner.h"
#include "core/library/error.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::library {
struct Library;
}

namespace vornelic::media_types {

inline constexpr std::size_t kBackfillBatch = 500;  // bounds one classification task's memory

// The ids of the pending assets; an id that is not a UUID fails the call.
[[nodiscard]] Result<std::vector<Uuid>, library::LibraryError> pending_ids(library::Library& library);

// The media-type pass of every library open, once the library is installed:
// the other devices' media-type results come in first, then the assets still
// pending are classified under the analysis lease, on the pass runner, and
// the results go out as artifacts. It stops between batches once its flag is
// raised (the lease lost, the library let go). Yields the number classified;
// another device holding the lease is not a failure (nothing is classified).
// A failure is the display text of its error. `events` hears
// {"type":"progress","classified":n} after each batch.
[[nodiscard]] Result<std::size_t, std::string> run_media_type_pass(jobs::PassRunner& runner, library::Library& library,
                                                                  jobs::EventSink events = {});

// The after-open step: run_media_type_pass with its failure logged as "media
// type backfill failed". Blocking; never fails.
void media_type_pass(jobs::PassRunner& runner, library::Library& library);

}  // namespace vornelic::media_types
