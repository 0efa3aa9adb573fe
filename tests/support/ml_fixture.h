#pragma once
// The real inference runtime (the copy placed beside the program) and the
// generated test models (tests/support/ml/<feature>_models.py, made at build
// time by vornelic_test_models in the test folder's extra.cmake).
#include <filesystem>
#include <string_view>

#include "core/mlrt/runtime.h"
#include "core/mlrt/session.h"

namespace vornelic::testing {

// The runtime library the build fetched.
std::filesystem::path ort_library();
// The process's runtime, loaded from ort_library() on first use; throws (the
// test fails) when it does not load.
const mlrt::Runtime& test_runtime();
// build/test_models/<feature>/<name>.onnx; fails the test when it was not generated.
std::filesystem::path test_model(std::string_view feature, std::string_view name);
// A session of a generated model on the test runtime (one thread, no spinning).
std::shared_ptr<mlrt::Session> test_session(std::string_view feature, std::string_view name,
                                            const mlrt::InferenceOptions& options = {});

}  // namespace vornelic::testing
