// Sessions on the real runtime with generated models: known outputs for known
// inputs, the model's ports and metadata, and clear errors for inputs that do
// not fit and model files that are not models.
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "core/mlrt/check.h"
#include "core/mlrt/session.h"
#include "tests/support/ml_fixture.h"
#include "tests/support/temp_dir.h"

namespace vornelic::mlrt {
namespace {

using testing::test_model;
using testing::test_runtime;
using testing::test_session;

// Reads a whole file as raw bytes for the tests that load from memory or cut a model short. A file
// that does not open gives an empty vector and no error, so a wrong path shows up later, when the
// model fails to load.
std::vector<std::byte> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration. The iterators yield char, which does not convert to std::byte by itself, hence
  // the second buffer and the memcpy.
  std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::byte> bytes(chars.size());
  std::memcpy(bytes.data(), chars.data(), chars.size());
  return bytes;
}

// The model computes 2x + 1 for each element: 0 gives 1, 1 gives 3, -2 gives -3 and 10.5 gives 22.
// All of these are exact in a float, so the test can compare with equality and needs no tolerance.
TEST(Session, RunsAModelWithKnownOutput) {
  auto session = test_session("mlrt", "scale");
  ASSERT_TRUE(session);
  ASSERT_EQ(session->inputs().size(), 1u);
  EXPECT_EQ(session->inputs()[0].name, "x");
  EXPECT_EQ(session->inputs()[0].type, ElementType::f32);
  EXPECT_EQ(session->inputs()[0].shape, (std::vector<std::int64_t>{1, 4}));
  ASSERT_EQ(session->outputs().size(), 1u);
  EXPECT_EQ(session->outputs()[0].name, "y");

  const float x[] = {0.0f, 1.0f, -2.0f, 10.5f};
  const TensorView in[] = {TensorView::f32(x, {1, 4})};
  for (int repeat = 0; repeat < 2; ++repeat) {  // a session runs again and again
    auto out = session->run(in);
    ASSERT_TRUE(out) << out.error().message;
    ASSERT_TRUE(check_output_count(*out, 1));
    auto y = read_f32(*out, 0, OutputCheck::exactly(4));
    ASSERT_TRUE(y) << y.error().message;
    EXPECT_EQ(std::vector<float>(y->begin(), y->end()), (std::vector<float>{1.0f, 3.0f, -3.0f, 22.0f}));
    EXPECT_EQ((*out)[0].shape(), (std::vector<std::int64_t>{1, 4}));
  }
}

// Expects the same 2x + 1 rule from a session built on a buffer: 1, 2, 3, 4 become 3, 5, 7, 9. The
// buffer is declared before the session, so it outlives it here.
TEST(Session, FromMemoryMatchesFromFile) {
  const auto bytes = file_bytes(test_model("mlrt", "scale"));
  auto session = Session::from_memory(test_runtime(), bytes, {});
  ASSERT_TRUE(session) << session.error().message;
  const float x[] = {1, 2, 3, 4};
  const TensorView in[] = {TensorView::f32(x, {1, 4})};
  auto out = (*session)->run(in);
  ASSERT_TRUE(out) << out.error().message;
  auto y = read_f32((*out)[0]);
  ASSERT_TRUE(y);
  EXPECT_EQ(std::vector<float>(y->begin(), y->end()), (std::vector<float>{3, 5, 7, 9}));
}

TEST(Session, OtherElementTypesAndOpenDimensions) {
  auto u8 = test_session("mlrt", "identity_u8");
  ASSERT_TRUE(u8);
  // Values from both ends of the byte range, so a signed conversion or a rescaling on the way
  // through would change at least one of them.
  const std::uint8_t pixels[] = {0, 1, 2, 253, 254, 255};
  const TensorView in[] = {TensorView::u8(pixels, {2, 3})};
  auto out = u8->run(in);
  ASSERT_TRUE(out) << out.error().message;
  auto values = read_u8((*out)[0], OutputCheck::exactly(6));
  ASSERT_TRUE(values);
  EXPECT_EQ(std::vector<std::uint8_t>(values->begin(), values->end()), std::vector<std::uint8_t>(pixels, pixels + 6));

  auto open = test_session("mlrt", "identity_open");
  ASSERT_TRUE(open);
  // An open dimension is reported as -1, while the fixed one keeps its size. The input may then
  // choose the open one freely: 12 floats go in as 3 rows of 4, and the output carries the actual
  // shape [3, 4], not the -1.
  EXPECT_EQ(open->inputs()[0].shape, (std::vector<std::int64_t>{-1, 4}));
  std::vector<float> batch(12, 0.25f);
  const TensorView three[] = {TensorView::f32(batch, {3, 4})};
  auto ran = open->run(three);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ((*ran)[0].shape(), (std::vector<std::int64_t>{3, 4}));
}

TEST(Session, ReadsOutputsByPositionAndTheCustomMetadata) {
  auto session = test_session("mlrt", "three_outputs");
  ASSERT_TRUE(session);
  std::vector<std::string> names;
  // The order matters here: the reads below address outputs by index, so position 1 has to be
  // `ids` and position 2 `mask`.
  for (const auto& p : session->outputs()) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"scores", "ids", "mask"}));
  EXPECT_EQ(session->outputs()[1].type, ElementType::i64);

  const float x[] = {1, 2, 3};
  const TensorView in[] = {TensorView::f32(x, {1, 3})};
  auto out = session->run(in);
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_TRUE(check_output_count(*out, 3));
  auto ids = read_i64((*out)[1], OutputCheck::exactly(3));
  ASSERT_TRUE(ids);
  EXPECT_EQ(std::vector<std::int64_t>(ids->begin(), ids->end()), (std::vector<std::int64_t>{7, 7, 7}));
  // Only the element type and the count of four are asserted for the mask, not its values.
  auto mask = read_u8((*out)[2], OutputCheck::exactly(4));
  ASSERT_TRUE(mask);

  auto character = session->metadata("character");
  ASSERT_TRUE(character) << character.error().message;
  EXPECT_EQ(*character, std::optional<std::string>("a\nb\nc"));
  // A key the model does not have is no error: the call succeeds and holds an empty optional, so
  // callers have two levels to check.
  auto absent = session->metadata("nothing");
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, std::nullopt);
  auto keys = session->metadata_keys();
  ASSERT_TRUE(keys);
  // Sorted first so that the comparison does not depend on the order in which the keys are
  // returned.
  std::sort(keys->begin(), keys->end());
  EXPECT_EQ(*keys, (std::vector<std::string>{"character", "version"}));
}

TEST(Session, OutputsThatDoNotMeetTheChecksAreBadOutput) {
  const float x[] = {1, 2, 3};
  const TensorView in[] = {TensorView::f32(x, {1, 3})};
  // Uses EXPECT because gtest's ASSERT macros return without a value, which a lambda with a result
  // cannot do. The outputs are moved out and read after the lambda's own session pointer is gone.
  auto run = [&](std::string_view model) {
    auto session = test_session("mlrt", model);
    auto out = session->run(in);
    EXPECT_TRUE(out) << out.error().message;
    return std::move(*out);
  };
  auto three = run("three_outputs");
  auto nan = run("nan_output");
  auto inf = run("inf_output");
  struct Case {
    std::string what;
    Result<void, Error> result;
    std::string message;
  };
  // Drops the value and keeps only the error, so that readers with different result types fit the
  // one `result` field of the table.
  auto as_void = [](auto r) -> Result<void, Error> {
    if (!r) return fail(r.error());
    return {};
  };
  // Each row passes the checks that come before the one it is about. Shape [1, 2] holds 1 * 2 = 2
  // values, which misses both exactly 3 and at least 512, while the infinity row asks for exactly
  // 2 and so gets as far as the values themselves.
  const Case cases[] = {
      {"too few outputs", check_output_count(three, 4), "the model gave 3 outputs, expected 4"},
      {"a missing position", as_void(read_f32(nan, 1)), "the model gave 1 outputs, output 1 is missing"},
      {"wrong element type", as_void(read_f32(three[1])), "output 1 (`ids`) has element type int64, expected float32"},
      {"wrong count", as_void(read_f32(three[0], OutputCheck::exactly(3))),
       "output 0 (`scores`) has 2 values (shape [1, 2]), expected 3"},
      {"too few values", as_void(read_f32(three[0], OutputCheck::at_least(512))),
       "output 0 (`scores`) has 2 values (shape [1, 2]), expected at least 512"},
      {"NaN", as_void(read_f32(nan[0])), "output 0 (`y`) has a non-finite value at index 0"},
      {"infinity", as_void(read_f32(inf[0], OutputCheck::exactly(2))), "output 0 (`y`) has a non-finite value at index 0"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.what;
    EXPECT_EQ(c.result.error().kind, ErrorKind::bad_output) << c.what;
    EXPECT_EQ(c.result.error().message, c.message) << c.what;
  }
  EXPECT_TRUE(read_f32(nan[0], OutputCheck().allowing_non_finite()));  // a caller that takes NaN says so

  // An output that is no tensor at all.
  auto sequence = test_session("mlrt", "sequence_output");
  ASSERT_TRUE(sequence);
  // Such a model still loads and its port says it is no tensor; the refusal comes from the run, as
  // bad output rather than as a load failure.
  EXPECT_FALSE(sequence->outputs()[0].is_tensor);
  auto ran = sequence->run(in);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().kind, ErrorKind::bad_output);
  EXPECT_EQ(ran.error().message, "output 0 (`items`) is not a tensor");
}

TEST(Session, InputsThatDoNotFitAreRefusedBeforeTheRun) {
  auto session = test_session("mlrt", "scale");
  ASSERT_TRUE(session);
  const float four[] = {1, 2, 3, 4};
  const float three[] = {1, 2, 3};
  const std::int64_t ints[] = {1, 2, 3, 4};
  struct Case {
    std::string what;
    std::vector<TensorView> inputs;
    std::string message;
  };
  // Shapes are compared dimension by dimension, not by total size: [4, 1] and [4] hold the same
  // four floats as [1, 4] and are still refused. In the last row the shape is right but the data
  // is short: 1 * 4 floats of 4 bytes need 16, and three floats give 12.
  const Case cases[] = {
      {"no input", {}, "the model takes 1 inputs, 0 were given"},
      {"two inputs", {TensorView::f32(four, {1, 4}), TensorView::f32(four, {1, 4})},
       "the model takes 1 inputs, 2 were given"},
      {"wrong type", {TensorView::i64(ints, {1, 4})}, "input 0 (`x`) takes float32, int64 was given"},
      {"wrong shape", {TensorView::f32(four, {4, 1})}, "input 0 (`x`) takes shape [1, 4], [4, 1] was given"},
      {"wrong rank", {TensorView::f32(four, {4})}, "input 0 (`x`) takes shape [1, 4], [4] was given"},
      {"too little data", {TensorView::f32(three, {1, 4})}, "input 0 (`x`) of shape [1, 4] needs 16 bytes, 12 were given"},
  };
  for (const auto& c : cases) {
    auto out = session->run(c.inputs);
    // Has to stop the test on an unexpected success, since the lines after it read the error.
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error().kind, ErrorKind::bad_input) << c.what;
    EXPECT_EQ(out.error().message, c.message) << c.what;
  }
}

TEST(Session, FilesThatAreNoModelFailToLoad) {
  testing::TempDir dir;
  const auto whole = file_bytes(test_model("mlrt", "three_outputs"));
  {
    // The inner scope closes the stream, so the half file is fully written before a session tries
    // to load it.
    std::ofstream out(dir / "truncated.onnx", std::ios::binary);
    out.write(reinterpret_cast<const char*>(whole.data()), static_cast<std::streamsize>(whole.size() / 2));
  }
  testing::write_text(dir / "text.onnx", "not a model at all");
  testing::write_text(dir / "empty.onnx", "");
  // missing.onnx is deliberately never written: a path with no file gives the same error kind as
  // unreadable content. The message only has to be non-empty, its wording is not fixed here.
  for (const char* name : {"truncated.onnx", "text.onnx", "empty.onnx", "missing.onnx"}) {
    auto session = Session::from_file(test_runtime(), dir / name, {});
    ASSERT_FALSE(session) << name;
    EXPECT_EQ(session.error().kind, ErrorKind::model_load_failed) << name;
    EXPECT_FALSE(session.error().message.empty()) << name;
  }
  // The same first half as in truncated.onnx, so loading from memory has to reject a cut model
  // just as loading from a file does.
  std::span<const std::byte> half(whole.data(), whole.size() / 2);
  auto from_memory = Session::from_memory(test_runtime(), half, {});
  ASSERT_FALSE(from_memory);
  EXPECT_EQ(from_memory.error().kind, ErrorKind::model_load_failed);
}

// The one spinning switch sets both the intra-op and the inter-op entry, as "1" or "0", and
// inter_threads stays 1 whatever intra_threads is. The vectors are compared whole, so an extra
// entry or another order fails the test.
TEST(SessionSettings, ThreadsAndSpinningAsLoadersAskForThem) {
  auto fg = session_settings({.intra_threads = 6, .allow_spinning = true});
  EXPECT_EQ(fg.intra_threads, 6);
  EXPECT_EQ(fg.inter_threads, 1);
  EXPECT_EQ(fg.config, (std::vector<std::pair<std::string, std::string>>{
                           {"session.intra_op.allow_spinning", "1"}, {"session.inter_op.allow_spinning", "1"}}));
  auto bg = session_settings({.intra_threads = 2, .allow_spinning = false});
  EXPECT_EQ(bg.inter_threads, 1);
  EXPECT_EQ(bg.config, (std::vector<std::pair<std::string, std::string>>{
                           {"session.intra_op.allow_spinning", "0"}, {"session.inter_op.allow_spinning", "0"}}));
  // The runtime takes both: a session builds with either.
  EXPECT_TRUE(test_session("mlrt", "scale", {.intra_threads = 2, .allow_spinning = true}));
  // Shows only that a session can be built with these settings; the number of threads it really
  // uses is not measured.
  EXPECT_TRUE(test_session("mlrt", "scale", {.intra_threads = 1, .allow_spinning = false}));
}

}  // namespace
}  // namespace vornelic::mlrt
