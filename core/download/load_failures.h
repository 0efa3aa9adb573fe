#pragma once
// Model files that are there but that the runtime could not load (truncated,
// random bytes, empty): remembered with the runtime's text for as long as the
// file stays the same file, so that each feature's status says why it will not
// run instead of counting the file as installed. Process-wide.
#include <filesystem>
#include <optional>
#include <string>

namespace vornelic::model_store {

// The runtime refused `path` with `text`; kept until the file changes (another
// file, size or modification time under that name) or it loads.
void record_load_failure(const std::filesystem::path& path, std::string text);
// The file loaded: anything recorded for it goes.
void clear_load_failure(const std::filesystem::path& path);
// The recorded text while the file under `path` is still the one that failed.
std::optional<std::string> load_failure(const std::filesystem::path& path);

}  // namespace vornelic::model_store
