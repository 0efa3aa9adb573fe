// Loading the runtime: the real library from the build, and every way a file
// can fail to be one, each a clear error of the right kind and never a crash.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/mlrt/locate.h"
#include "core/mlrt/runtime.h"
#include "tests/support/ml_fixture.h"
#include "tests/support/temp_dir.h"

namespace vornelic::mlrt {
namespace {

using testing::TempDir;

constexpr std::string_view kHintStart = "\n\nHint: ONNX Runtime must be installed and libonnxruntime.so discoverable.";

TEST(RuntimeLoad, RealLibraryPassesTheCheck) {
  auto rt = Runtime::load(testing::ort_library());
  ASSERT_TRUE(rt) << rt.error().message;
  EXPECT_EQ((*rt)->version(), "1.30.0");
  EXPECT_NE((*rt)->env(), nullptr);
  // The telemetry switch is set before the library loads, and the table's
  // telemetry slot is the one that takes the environment (a wrong slot would
  // crash or answer a status).
  EXPECT_STREQ(std::getenv(kTelemetryVariable), "1");
  EXPECT_EQ((*rt)->api().DisableTelemetryEvents((*rt)->env()), nullptr);
}

TEST(RuntimeLoad, FilesThatAreNoUsableRuntimeGiveTheReinstallText) {
  TempDir dir;
  testing::write_text(dir / "libonnxruntime.so", "this is a text file, not a shared library\n");
  struct Case {
    std::string what;
    std::filesystem::path path;
    std::string detail_start;
  };
  const Case cases[] = {
      {"not a library", dir / "libonnxruntime.so", "dlopen failed: "},
      {"no entry point", VORNELIC_FAKE_NO_ENTRY, "OrtGetApiBase is missing: dlsym failed: "},
      {"older library", VORNELIC_FAKE_OLD_RUNTIME, "the library is version 1.13.1, which does not offer API 26"},
  };
  for (const auto& c : cases) {
    auto rt = Runtime::load(c.path);
    ASSERT_FALSE(rt) << c.what;
    EXPECT_EQ(rt.error().kind, ErrorKind::runtime_not_loadable) << c.what;
    EXPECT_TRUE(rt.error().is_runtime_failure()) << c.what;
    const std::string start = "Vornelic could not load the ONNX Runtime library at " + c.path.string() + " (" +
                              c.detail_start;
    EXPECT_TRUE(rt.error().message.starts_with(start)) << c.what << ": " << rt.error().message;
    EXPECT_TRUE(rt.error().message.ends_with(
        "). Reinstall Vornelic, or download the ONNX Runtime again from the feature\u2019s setup screen."))
        << rt.error().message;
    EXPECT_EQ(rt.error().message.find("Hint:"), std::string::npos) << c.what;
  }
}

TEST(RuntimeLoad, OpenRuntimeLibraryRefusesANulInThePath) {
  auto handle = open_runtime_library(std::string("/tmp/a\0b", 8), "OrtGetApiBase");
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().kind, ErrorKind::runtime_not_loadable);
}

TEST(RuntimeLoad, HintIsAddedOnlyToMessagesAboutTheRuntime) {
  const std::string reinstall = reinstall_hint("/x/libonnxruntime.so", "dlopen failed: nope");
  EXPECT_EQ(runtime_load_error(reinstall), reinstall);
  EXPECT_EQ(runtime_load_error("Load model failed: bad protobuf"), "Load model failed: bad protobuf");
  const std::string with = runtime_load_error("OnnxRuntime gave up");
  ASSERT_TRUE(with.starts_with(std::string("OnnxRuntime gave up") + std::string(kHintStart))) << with;
  EXPECT_NE(with.find("\n\n\texport ORT_DYLIB_PATH=\"$HOME/onnxruntime/.../lib/libonnxruntime.so\"\n\n"),
            std::string::npos);
  // The hint fits this program: no build command, no document that is not there.
  EXPECT_EQ(with.find("make run"), std::string::npos);
  EXPECT_EQ(with.find("docs/"), std::string::npos);
}

// The file tests and the cell, on a cell of the test's own so each case starts empty.
struct Places {
  TempDir dir;
  std::filesystem::path exe = dir / "bin" / "libonnxruntime.so";
  std::filesystem::path models = dir / "onnx" / "libonnxruntime.so";
  Places() {
    std::filesystem::create_directories(exe.parent_path());
    std::filesystem::create_directories(models.parent_path());
  }
  // A link to the built library (the file tests follow links), not a 45 MB copy.
  void place(const std::filesystem::path& at) { std::filesystem::create_symlink(testing::ort_library(), at); }
};

TEST(FindRuntime, ChoosesTheExplicitPathThenTheProgramsCopyThenTheModelsFolder) {
  {
    Places p;
    p.place(p.models);
    RuntimeCell cell;
    auto found = find_runtime(std::nullopt, p.exe, p.models, cell);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(*found, p.models);  // the models folder's copy is the one in use
    ASSERT_NE(cell.get(), nullptr);
    EXPECT_EQ(cell.get()->path(), p.models);
  }
  {
    Places p;
    p.place(p.exe);
    p.place(p.models);
    RuntimeCell cell;
    auto found = find_runtime(std::nullopt, p.exe, p.models, cell);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(*found, std::nullopt);
    EXPECT_EQ(cell.get()->path(), p.exe);
  }
  {
    Places p;
    auto other = p.dir / "elsewhere" / "libonnxruntime.so";
    std::filesystem::create_directories(other.parent_path());
    p.place(other);
    p.place(p.exe);
    RuntimeCell cell;
    auto found = find_runtime(other.string(), p.exe, p.models, cell);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(*found, std::nullopt);
    EXPECT_EQ(cell.get()->path(), other);
  }
  {
    // A relative explicit path is taken beside the program when it is there,
    // though the file test looked in the working directory.
    Places p;
    p.place(p.exe);
    testing::write_text(p.dir / "libonnxruntime.so", "not a library");
    RuntimeCell cell;
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(p.dir.path());
    auto found = find_runtime(std::string("libonnxruntime.so"), p.exe, p.models, cell);
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(cell.get()->path(), p.exe);
  }
}

TEST(FindRuntime, MissingLibraryGivesTheNotFoundTextWithTheHint) {
  Places p;
  p.place(p.models);
  RuntimeCell cell;
  auto missing = (p.dir / "nowhere.so").string();
  auto explicit_missing = find_runtime(missing, p.exe, p.models, cell);
  ASSERT_FALSE(explicit_missing);
  EXPECT_EQ(explicit_missing.error().kind, ErrorKind::runtime_not_found);
  EXPECT_TRUE(explicit_missing.error().message.starts_with(
      "the ONNX Runtime library (libonnxruntime.so) was not found at ORT_DYLIB_PATH=" + missing + std::string(kHintStart)))
      << explicit_missing.error().message;
  EXPECT_EQ(cell.get(), nullptr);

  std::filesystem::remove(p.models);
  auto none = find_runtime(std::nullopt, p.exe, p.models, cell);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::runtime_not_found);
  EXPECT_TRUE(none.error().message.starts_with(
      "the ONNX Runtime library (libonnxruntime.so) was not found. Searched: " + p.exe.string() + " and " +
      p.models.string() +
      ". Use the in-app model download to install it, or place the library at the second path and try again." +
      std::string(kHintStart)))
      << none.error().message;
}

TEST(FindRuntime, AfterACheckOnlyTheFileTestsRepeatAndTheLibraryStaysLoaded) {
  Places p;
  p.place(p.models);
  RuntimeCell cell;
  ASSERT_TRUE(find_runtime(std::nullopt, p.exe, p.models, cell));
  const Runtime* loaded = cell.get();
  std::filesystem::remove(p.models);
  auto again = find_runtime(std::nullopt, p.exe, p.models, cell);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::runtime_not_found);
  EXPECT_EQ(cell.get(), loaded);
  EXPECT_EQ(loaded->version(), "1.30.0");  // still callable: never unloaded

  // A failed check leaves the cell empty and the next call checks again (in
  // another folder: the loader knows a loaded library by its path).
  Places q;
  RuntimeCell fresh;
  testing::write_text(q.models, "not a library");
  auto bad = find_runtime(std::nullopt, q.exe, q.models, fresh);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::runtime_not_loadable);
  EXPECT_EQ(fresh.get(), nullptr);
  std::filesystem::remove(q.models);
  q.place(q.models);
  EXPECT_TRUE(find_runtime(std::nullopt, q.exe, q.models, fresh));
  EXPECT_NE(fresh.get(), nullptr);
}

TEST(FindRuntime, ConcurrentFirstChecksFillTheCellOnce) {
  Places p;
  p.place(p.models);
  RuntimeCell cell;
  std::vector<const Runtime*> seen(6, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      auto rt = cell.fill(p.models);
      seen[i] = rt ? *rt : nullptr;
    });
  }
  for (auto& t : threads) t.join();
  for (const Runtime* rt : seen) EXPECT_EQ(rt, cell.get());
  EXPECT_NE(cell.get(), nullptr);
}

TEST(EnsureRuntime, UsesTheProcessCellAndWritesNoEnvironment) {
  testing::ScopedEnv unset("ORT_DYLIB_PATH", nullptr);
  Places p;
  p.place(p.models);
  auto rt = ensure_runtime(p.models);
  ASSERT_TRUE(rt) << rt.error().message;
  EXPECT_EQ(*rt, process_runtime().get());
  EXPECT_EQ(std::getenv("ORT_DYLIB_PATH"), nullptr);

  testing::ScopedEnv missing("ORT_DYLIB_PATH", "/nonexistent/libonnxruntime.so");
  auto refused = ensure_runtime(p.models);  // the explicit path wins even with a copy in the models folder
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::runtime_not_found);
  EXPECT_NE(refused.error().message.find("ORT_DYLIB_PATH=/nonexistent/libonnxruntime.so"), std::string::npos);
}

}  // namespace
}  // namespace vornelic::mlrt
