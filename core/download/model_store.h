#pragma once
// Whether an installed file is the pinned one: its SHA-256 against the digest of
// its catalogue record.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/util/io_error.h"
#include "core/util/result.h"

namespace vornelic::model_store {

// The file's SHA-256 as 64 lowercase hex digits, read through a 64 KiB buffer.
[[nodiscard]] Result<std::string, IoError> file_sha256(const std::filesystem::path& path);

// Equal length and equal ignoring ASCII case.
bool digest_matches(std::string_view actual, std::string_view expected);

// The file can be read and its digest matches; any error gives false.
bool is_installed(const std::filesystem::path& path, std::string_view expected_sha256);

}  // namespace vornelic::model_store
