#pragma once
// The after-open passes the sync loop runs once a library is installed, again
// at most hourly while the share answers and when it comes back: the open's own
// repair passes when the loop asks for them, then reading the share and tidying
// this device's part of it. Every step runs even when an earlier one failed; a
// failure is a warning in the log and the next run tries again.
#include "core/library/library.h"

namespace vornelic::library::open {

// Blocking; runs off the runtime's workers (the loop starts it on the blocking pool).
void after_open_passes(Library& library);

}  // namespace vornelic::library::open
