#pragma once
// What lets a library on a network volume open while its folder does not answer:
// the root recorded in the local device settings, and the offline open from this
// computer's own catalog, which never reads or writes the library folder.
#include <filesystem>
#include <memory>
#include <string_view>

#include "core/library/device_context.h"
#include "core/library/device_settings.h"
#include "core/library/error.h"
#include "core/library/library.h"
#include "core/library/open.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::library::open_offline {

// "network_root": the root's text on a network volume, else null; written only on
// change. Never fails (a failure is logged).
void record_network_root(DeviceSettings& settings, const std::filesystem::path& root, bool on_network_volume);

bool matches_network_root(std::string_view root_text, const std::filesystem::path& local_library_folder);

// Opens the catalog of `library_uuid` and builds a Library for `root` that starts
// not answering and counts as on a network volume. The claim comes from the
// catalog's own record; nothing under <root> is touched, so a dead mount cannot
// hang it. No repair and no media-type back-fill run.
[[nodiscard]] Result<std::shared_ptr<Library>, LibraryError> open_offline(const std::filesystem::path& root,
                                                                          const Uuid& library_uuid,
                                                                          const DeviceContext& context,
                                                                          const open::StepDone& step_done = {});

}  // namespace vornelic::library::open_offline
