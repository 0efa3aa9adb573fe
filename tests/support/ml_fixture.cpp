/*
 * Loads the inference runtime and opens generated models on it; test_session joins the other
 * helpers. A runtime that does not load throws, whereas a missing model or a failed session is
 * recorded as a test failure.
 */
#include "tests/support/ml_fixture.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace vornelic::testing {

std::filesystem::path ort_library() { return VORNELIC_TEST_ORT_LIBRARY; }

const mlrt::Runtime& test_runtime() {
  auto rt = mlrt::process_runtime().fill(ort_library());
  if (!rt) throw std::runtime_error("the test runtime does not load: " + rt.error().message);
  return **rt;
}

std::filesystem::path test_model(std::string_view feature, std::string_view name) {
  auto path = std::filesystem::path(VORNELIC_TEST_MODELS_DIR) / feature / (std::string(name) + ".onnx");
  // A missing file does not stop the call: the path is still returned, and opening it is left to
  // the caller.
  EXPECT_TRUE(std::filesystem::is_regular_file(path)) << path << " was not generated";
  return path;
}

std::shared_ptr<mlrt::Session> test_session(std::string_view feature, std::string_view name,
                                            const mlrt::InferenceOptions& options) {
  auto session = mlrt::Session::from_file(test_runtime(), test_model(feature, name), options);
  if (!session) {
    ADD_FAILURE() << name << ": " << session.error().message;
    // Callers must check for null before using the session.
    return nullptr;
  }
  return *session;
}

}  // namespace vornelic::testing
