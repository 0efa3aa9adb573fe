#pragma once
// Export of assets into a folder the user chose: an edited photo rendered with
// its edits, every other asset's original copied unchanged, under its catalog
// file name, never replacing a file there and never leaving a partial file
// under a final name.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/compute/cancel_flag.h"
#include "core/util/io_error.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::library {
struct Library;
}

namespace vornelic::query::asset_export {

struct Failure {
  Uuid id;
  std::string error;
};

struct ExportSummary {
  std::uint32_t exported = 0;
  std::vector<Failure> failed;  // in the order of the request
  bool cancelled = false;       // stopped by the cancel flag; the assets not yet exported are in neither list
};

// A catalog file name as a single plain name for another folder: only its last
// "/" or "\\" part, NUL and control characters dropped; "", "." and ".." become
// `fallback`.
std::string sanitized_name(std::string_view filename, std::string_view fallback);

// `name` itself when `dir` has no entry of that name, else the first free
// "<stem> (<n>).<ext>" (n from 1; "<name> (<n>)" without an extension).
std::filesystem::path unique_destination_path(const std::filesystem::path& dir, std::string_view name);

// Copies the library file `relative` (read beneath the root) to a temporary in
// `dest_dir`, fsyncs it and renames it to the first free name of `name` without
// replacing anything; gives the final path. On failure nothing is left behind.
// A set `cancel` flag stops the copy between two chunks (the text is then
// "export cancelled").
[[nodiscard]] Result<std::filesystem::path, std::string> copy_original(const std::filesystem::path& root,
                                                                       std::string_view relative,
                                                                       const std::filesystem::path& dest_dir,
                                                                       std::string_view name,
                                                                       const compute::CancelFlag* cancel = nullptr);

// Blocking. One asset after another; a failed asset goes into `failed` and the
// next follows. `dest_dir` is not created. The hidden temporaries a killed
// export left in `dest_dir` go first (a running export's are locked and stay).
// A set `cancel` flag stops the export between two assets, inside a render
// between two ops and inside a copy between two chunks; the asset it stopped
// leaves no file.
ExportSummary export_assets(library::Library& library, const std::vector<Uuid>& ids,
                            const std::filesystem::path& dest_dir, const compute::CancelFlag* cancel = nullptr);

}  // namespace vornelic::query::asset_export
