// ml_bench: what the binding adds to a model run. The same generated model
// (input [1,3,640,640], three small outputs) runs through mlrt::Session (input
// checks, output wrapping, the checked readers) and through a bare loop over the
// same runtime's C table in the same process, in alternating rounds so that
// both see the same machine load. Prints the median per-run times, the session
// creation time of the largest real test model, and last the ratio.
//
//   ml_bench [rounds] [runs_per_round]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/mlrt/check.h"
#include "core/mlrt/ort_api.h"
#include "core/mlrt/runtime.h"
#include "core/mlrt/session.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace vornelic;
namespace ort = mlrt::ort;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void die(const char* what, const std::string& why) {
  std::fprintf(stderr, "ml_bench: %s: %s\n", what, why.c_str());
  std::exit(1);
}

void check(const mlrt::Runtime& rt, ort::OrtStatus* status, const char* what) {
  if (status) die(what, rt.take_message(status));
}

// The bare loop: the runtime's calls and nothing else, the same settings as the binding's.
struct Bare {
  const mlrt::Runtime& rt;
  const ort::Api& api = rt.api();
  ort::OrtSession* session = nullptr;

  explicit Bare(const mlrt::Runtime& runtime) : rt(runtime) {
    ort::OrtSessionOptions* options = nullptr;
    check(rt, api.CreateSessionOptions(&options), "session options");
    check(rt, api.SetIntraOpNumThreads(options, 1), "intra threads");
    check(rt, api.SetInterOpNumThreads(options, 1), "inter threads");
    check(rt, api.AddSessionConfigEntry(options, "session.intra_op.allow_spinning", "0"), "spinning");
    check(rt, api.AddSessionConfigEntry(options, "session.inter_op.allow_spinning", "0"), "spinning");
    check(rt, api.CreateSession(rt.env(), VORNELIC_BENCH_MODEL, options, &session), "bare session");
    api.ReleaseSessionOptions(options);
  }
  ~Bare() { api.ReleaseSession(session); }

  float run(std::vector<float>& image) {
    static const std::int64_t shape[] = {1, 3, 640, 640};
    static const char* inputs[] = {"image"};
    static const char* outputs[] = {"features", "peaks", "scores"};
    ort::OrtValue* in = nullptr;
    check(rt, api.CreateTensorWithDataAsOrtValue(rt.cpu_memory(), image.data(), image.size() * sizeof(float), shape, 4,
                                                 static_cast<ort::ONNXTensorElementDataType>(1), &in),
          "bare input");
    ort::OrtValue* out[3] = {};
    const ort::OrtValue* in_list[] = {in};
    check(rt, api.Run(session, nullptr, inputs, in_list, 1, outputs, 3, out), "bare run");
    float sum = 0;
    for (auto* v : out) {
      void* data = nullptr;
      check(rt, api.GetTensorMutableData(v, &data), "bare output");
      sum += static_cast<float*>(data)[0];
      api.ReleaseValue(v);
    }
    api.ReleaseValue(in);
    return sum;
  }
};

float run_ours(const mlrt::Session& session, const std::vector<float>& image) {
  const mlrt::TensorView in[] = {mlrt::TensorView::f32(image, {1, 3, 640, 640})};
  auto out = session.run(in);
  if (!out) die("run", out.error().message);
  if (auto n = mlrt::check_output_count(*out, 3); !n) die("outputs", n.error().message);
  const std::size_t counts[] = {16, 3, 4};
  float sum = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    auto values = mlrt::read_f32(*out, i, mlrt::OutputCheck::exactly(counts[i]));
    if (!values) die("output", values.error().message);
    sum += (*values)[0];
  }
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 10;
  auto loaded = mlrt::process_runtime().fill(VORNELIC_BENCH_ORT_LIBRARY);
  if (!loaded) die("runtime", loaded.error().message);
  const mlrt::Runtime& rt = **loaded;
  std::printf("runtime %s from %s\n", rt.version().c_str(), rt.path().c_str());

  auto session = mlrt::Session::from_file(rt, VORNELIC_BENCH_MODEL, {.intra_threads = 1, .allow_spinning = false});
  if (!session) die("session", session.error().message);
  Bare bare(rt);
  std::vector<float> image(3 * 640 * 640);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<float>(i % 255) / 255.0f;

  // Same results both ways, and warm caches before timing.
  const float a = run_ours(**session, image), b = bare.run(image);
  if (a != b) die("results", "the binding and the bare loop disagree");

  std::vector<double> ours, plain;
  volatile float sink = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < runs; ++i) sink = sink + run_ours(**session, image);
    ours.push_back(ms_since(t0) / runs);
    t0 = Clock::now();
    for (int i = 0; i < runs; ++i) sink = sink + bare.run(image);
    plain.push_back(ms_since(t0) / runs);
  }
  const double ours_ms = median(ours), bare_ms = median(plain);
  std::printf("model [1,3,640,640] -> [1,16] [1,3] [1,4], 1 intra thread, %d rounds of %d runs\n", rounds, runs);
  std::printf("binding: %.3f ms per run (median of rounds)\n", ours_ms);
  std::printf("bare C loop: %.3f ms per run (median of rounds)\n", bare_ms);

  // Session creation of the largest real test model (a 4.9 MB face embedder).
  std::vector<double> create;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    auto real = mlrt::Session::from_file(rt, VORNELIC_BENCH_REAL_MODEL, {.intra_threads = 1, .allow_spinning = false});
    if (!real) die("real model", real.error().message);
    create.push_back(ms_since(t0));
  }
  std::printf("session creation, fr_feature.onnx (4.9 MB, npm faceplugin-face-recognition-js): %.1f ms (median of 5)\n",
              median(create));
  std::printf("ml binding overhead ratio: %.4f\n", ours_ms / bare_ms);
  return 0;
}
