#pragma once
// The import and adoption commands' shared pieces that other bodies reuse.
#include <filesystem>
#include <string>

#include "app/state.h"
#include "core/library/library_boot.h"
#include "core/util/result.h"

namespace vornelic::app::commands {

// Creates (or opens) the library in `path` and makes it the current one, as
// library_create does.
[[nodiscard]] Result<library::library_boot::Installed, std::string> create_library_at(LibraryState& state,
                                                                                      const std::filesystem::path& path);

}  // namespace vornelic::app::commands
