#pragma once
// The models folder and what lies in it: whether an installed file is the
// pinned one (its SHA-256 against the digest of its record), and the presence
// rows that the features' status commands show.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/download/model_files.h"
#include "core/util/io_error.h"
#include "core/util/json_strict.h"
#include "core/util/result.h"

namespace vornelic::model_store {

// The file's SHA-256 as 64 lowercase hex digits, read through a 64 KiB buffer.
[[nodiscard]] Result<std::string, IoError> file_sha256(const std::filesystem::path& path);

// Equal length and equal ignoring ASCII case.
bool digest_matches(std::string_view actual, std::string_view expected);

// The file can be read and its digest matches; any error gives false.
bool is_installed(const std::filesystem::path& path, std::string_view expected_sha256);

// Building a feature's set when the models folder is needed.
struct ModelStoreError {
  enum class Kind { no_data_dir, io };
  Kind kind = Kind::no_data_dir;
  std::string cause;  // of io
  // "app data directory not found", or "filesystem error: " and the cause.
  std::string display() const;
};

// <XDG data>/vornelic/onnx; none without a data folder. Nothing is created.
std::optional<std::filesystem::path> models_dir();
[[nodiscard]] Result<std::filesystem::path, ModelStoreError> require_models_dir();

// One expected file of a set.
struct ModelFileStatus {
  std::string filename;
  std::filesystem::path path;
  bool present = false;        // a regular file (links followed); its digest is not checked
  std::uint64_t size_bytes = 0;  // of the file when present, else of the download (from the record)
  bool downloadable = false;   // its record has a pinned digest; else it is placed by hand
  // Present, but the runtime could not load it (its text), until the file changes.
  std::optional<std::string> load_error{};
  // Present and not known to fail loading.
  bool usable() const { return present && !load_error; }
};

// The set's files in order, then the runtime library when the set has one. The
// runtime counts where the program loads it from: beside the program when it
// is there, else in the models folder.
std::vector<ModelFileStatus> model_files_status(const model_download::ModelSet& set);

// Where the set's runtime library is found (beside the program first), or none.
std::optional<std::filesystem::path> installed_runtime(const model_download::ModelSet& set);

// The rows as the `models` member of a status reply: [{filename, path, present,
// size_bytes, downloadable, load_error}], paths that are not UTF-8 made readable;
// load_error is null unless the file failed to load.
json::Value status_json(const std::vector<ModelFileStatus>& rows);

}  // namespace vornelic::model_store
