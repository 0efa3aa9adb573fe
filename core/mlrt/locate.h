#pragma once
// Where the runtime library is: the file ORT_DYLIB_PATH names, else the copy
// beside the program, else the one the model download put in the models folder.
// The first library that passes the load check fills the process's cell and is
// the one every session uses; later calls only repeat the file tests.
#include <filesystem>
#include <optional>
#include <string>

#include "core/mlrt/error.h"
#include "core/mlrt/runtime.h"
#include "core/util/result.h"

namespace vornelic::mlrt {

inline constexpr const char* kRuntimePathVariable = "ORT_DYLIB_PATH";

// The value of ORT_DYLIB_PATH when set and valid UTF-8.
std::optional<std::string> explicit_runtime_path();
// The running program's directory joined with "libonnxruntime.so"; empty when
// that directory cannot be told.
std::filesystem::path executable_candidate();

// Decides where the library is and, while the cell is empty, loads and checks
// it. The answer is the models-folder candidate when that is where it was
// found, nullopt when the explicit path or the program's copy is in use.
[[nodiscard]] Result<std::optional<std::filesystem::path>, Error> find_runtime(
    const std::optional<std::string>& explicit_path, const std::filesystem::path& executable_candidate,
    const std::filesystem::path& models_candidate, RuntimeCell& cell);

// find_runtime with this process's candidates and cell; the runtime every
// session of this process is built on. models_candidate is the models folder
// joined with the runtime package's library name (core/model_session builds it
// from a feature's model set).
[[nodiscard]] Result<const Runtime*, Error> ensure_runtime(const std::filesystem::path& models_candidate);

}  // namespace vornelic::mlrt
