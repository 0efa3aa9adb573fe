// The loader's one call: the runtime from the model set's folder, then a ready
// session; each failure of the right kind.
#include <gtest/gtest.h>

#include "core/mlrt/check.h"
#include "core/model_session/ready_session.h"
#include "tests/support/ml_fixture.h"
#include "tests/support/temp_dir.h"

namespace vornelic::model_session {
namespace {

using model_download::ModelSet;
using model_download::RuntimePackage;

TEST(ReadySession, RuntimeCandidateUsesThePackagesLibraryName) {
  RuntimePackage package;
  package.library_name = "libonnxruntime.so.1.26.0";
  EXPECT_EQ(runtime_candidate(ModelSet{"/m/onnx", {}, package}), std::filesystem::path("/m/onnx/libonnxruntime.so.1.26.0"));
  EXPECT_EQ(runtime_candidate(ModelSet{"/m/onnx", {}}), std::filesystem::path("/m/onnx/libonnxruntime.so"));
}

TEST(ReadySession, OpensAModelOnceTheRuntimeIsInTheModelsFolder) {
  testing::ScopedEnv unset("ORT_DYLIB_PATH", nullptr);
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "onnx");
  const ModelSet set{dir / "onnx", {}};
  const auto model = testing::test_model("mlrt", "scale");

  auto missing = open_session(set, model, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, mlrt::ErrorKind::runtime_not_found);
  EXPECT_TRUE(missing.error().is_runtime_failure());

  std::filesystem::create_symlink(testing::ort_library(), dir / "onnx" / "libonnxruntime.so");
  auto session = open_session(set, model, {.intra_threads = 1, .allow_spinning = false});
  ASSERT_TRUE(session) << session.error().message;
  const float x[] = {1, 2, 3, 4};
  const mlrt::TensorView in[] = {mlrt::TensorView::f32(x, {1, 4})};
  auto out = (*session)->run(in);
  ASSERT_TRUE(out) << out.error().message;
  auto y = mlrt::read_f32(*out, 0, mlrt::OutputCheck::exactly(4));
  ASSERT_TRUE(y);
  EXPECT_EQ((*y)[3], 9.0f);

  auto no_model = open_session(set, dir / "onnx" / "absent.onnx", {});
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error().kind, mlrt::ErrorKind::model_load_failed);
  EXPECT_FALSE(no_model.error().is_runtime_failure());
}

}  // namespace
}  // namespace vornelic::model_session
