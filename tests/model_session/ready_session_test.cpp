// The loader's one call: the runtime from the model set's folder, then a ready
// session; each failure of the right kind.
#include <gtest/gtest.h>

#include "core/download/model_store.h"
#include "core/mlrt/check.h"
#include "core/model_session/ready_session.h"
#include "tests/support/ml_fixture.h"
#include "tests/support/temp_dir.h"

#include <fstream>
#include <random>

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

// A model file that is there but does not load (truncated, random bytes,
// empty) was shown as installed: its status row carries the runtime's text from
// the failed load until the file changes, and a good file under the name is
// usable again.
TEST(ReadySession, AFileThatFailsToLoadIsShownSoUntilItChanges) {
  testing::ScopedEnv unset("ORT_DYLIB_PATH", nullptr);
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "onnx");
  std::filesystem::create_symlink(testing::ort_library(), dir / "onnx" / "libonnxruntime.so");
  model_download::ModelFile file;
  file.file_name = "scale.onnx";
  const ModelSet set{dir / "onnx", {file}};
  const auto path = dir / "onnx" / "scale.onnx";
  const auto good = testing::test_model("mlrt", "scale");
  const auto good_bytes = testing::read_text(good);
  std::string random(4096, '\0');
  std::mt19937 gen(7);
  for (char& c : random) c = static_cast<char>(gen());
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {{"truncated", good_bytes.substr(0, good_bytes.size() / 2)}, {"random", random}, {"empty", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::write_text(path, c.bytes);
    ASSERT_TRUE(model_store::model_files_status(set)[0].usable());  // not tried yet
    auto failed = open_session(set, path, {.intra_threads = 1, .allow_spinning = false});
    ASSERT_FALSE(failed);
    const auto row = model_store::model_files_status(set)[0];
    EXPECT_TRUE(row.present);
    ASSERT_TRUE(row.load_error);
    EXPECT_EQ(*row.load_error, failed.error().message);
    EXPECT_FALSE(row.usable());
    EXPECT_EQ(model_store::status_json({row})[0]["load_error"], failed.error().message);
    // The same file again: still refused. A new file under the name is not.
    EXPECT_FALSE(model_store::model_files_status(set)[0].usable());
    testing::write_text(path, good_bytes);
    EXPECT_TRUE(model_store::model_files_status(set)[0].usable());
    ASSERT_TRUE(open_session(set, path, {.intra_threads = 1, .allow_spinning = false}));
    EXPECT_TRUE(model_store::status_json(model_store::model_files_status(set))[0]["load_error"].is_null());
  }
}

}  // namespace
}  // namespace vornelic::model_session
